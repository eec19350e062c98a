#pragma once

#include <functional>
#include <string_view>

// A framework service with a life of its own: set up, running, suspended, shut down. The
// framework calls these from its own threads, one at a time per component.
class IComponent {
public:
    virtual ~IComponent() = default;

    // Prepares the component; false when it cannot work.
    virtual bool initialize() = 0;
    virtual void start() = 0;
    // Stops the component's work. May block its caller (the network manager waits for its
    // outstanding requests); returns whether the shutdown went through. `completion` may be
    // ignored by components that finish before returning.
    virtual bool shutdown(const std::function<void()>& completion) = 0;
    virtual bool isInitialized() const = 0;
    virtual void suspend() = 0;
    // A fixed name for logs; the view stays valid for the life of the program.
    virtual std::string_view getComponentName() const = 0;
    virtual void resume() = 0;
};
