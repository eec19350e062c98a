#pragma once

// The core framework seen as one of its own services; handed out weakly by
// ICoreFramework::getCoreFrameworkService. Nothing in the system calls through it.
class ICoreFrameworkService {
public:
    virtual ~ICoreFrameworkService() = default;
};
