// The credential half of the proxy manager: one context per proxy key, the answer to an open
// prompt, and the stored credentials in the core framework's settings.
#include "Network/Proxies/ProxyManager.h"

#include <algorithm>
#include <exception>

#include <cpprest/json.h>

#include "Base/StringUtils.h"
#include "Core/ICoreFramework.h"
#include "Core/LogMacros.h"
#include "Network/Interfaces/NetworkHelpers.h"

namespace network {

std::string normalizeProxyAddress(const std::string& address) {
    std::string key = address;
    if (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) return key;
    if (!StringUtils::startsWith(key, "http://") && !StringUtils::startsWith(key, "https://")) {
        key = "http://" + key;
    }
    if (std::count(key.begin(), key.end(), ':') == 1) key += ":80";
    return key;
}

bool ProxyManager::proxyAuthenticationRequired(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                               bool hadCredentials, const std::function<void(bool)>& answer,
                                               const corlith::source::location& location) {
    const std::string key = normalizeProxyAddress(proxyAddress);
    if (key.empty()) {
        CORLITH_LOG_DEBUG("Empty proxy provided. Cannot prompt for credentials.");
        return false;
    }
    bool promptable = false;
    try {
        promptable = isAuthSchemeUserPromptable(proxyAuthenticate, mCoreFramework);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Encountered exception while prompting for proxy credentials: " << e.what());
        return false;
    }
    if (!promptable) {
        CORLITH_LOG_DEBUG("Proxy auth scheme is not user promptable");
        callProxyAuthCallback(answer, false, location, CORLITH_LOCATION);
        return true;
    }
    enum class Next { UseHeld, Prompt, NobodyToAsk } next = Next::Prompt;
    std::function<void(const std::string&)> prompt;
    {
        AnswersChange lock(*this);
        auto found = mContexts.find(key);
        if (found != mContexts.end()) {
            if (found->second.isBeingPrompted) {
                CORLITH_LOG_DEBUG("Proxy credentials for " << key << " are already being prompted");
                return false;
            }
            if (hadCredentials) {
                CORLITH_LOG_DEBUG("Proxy credentials for " << key << " has been invalidated");
            } else if (!found->second.credentials.first.empty()) {
                // Sending no credentials again would only meet the same 407.
                CORLITH_LOG_DEBUG("Using existing credentials for " << key);
                next = Next::UseHeld;
            }
        }
        if (next == Next::Prompt && !mPromptFunction) next = Next::NobodyToAsk;
        if (next == Next::Prompt) {
            ProxyAuthenticationContext& context = mContexts[key];
            context.callback = answer;
            context.isBeingPrompted = true;
            prompt = mPromptFunction;
        }
    }
    if (next != Next::Prompt) {
        // Without a prompt function no answer could ever come: the request would wait for good,
        // and every later one through the proxy would be refused.
        if (next == Next::NobodyToAsk) {
            CORLITH_LOG_DEBUG("Proxy credentials required for " << key << ", and no one can be asked for them");
        }
        callProxyAuthCallback(answer, next == Next::UseHeld, location, CORLITH_LOCATION);
        return true;
    }
    CORLITH_LOG_DEBUG("Proxy credentials required for " << key);
    try {
        callProxyAuthCallbackFunction(prompt, key, location, CORLITH_LOCATION);
    } catch (const std::exception& e) {
        // The request is refused, and the prompt stays open: a later setProxyCredentials closes it.
        CORLITH_LOG_ERROR("Encountered exception while prompting for proxy credentials: " << e.what());
        return false;
    }
    return true;
}

bool ProxyManager::isProxyAuthenticationBeingPrompted(const std::string& proxyAddress) {
    const std::string key = normalizeProxyAddress(proxyAddress);
    AnswersStay lock(*this);
    auto found = mContexts.find(key);
    return found != mContexts.end() && found->second.isBeingPrompted;
}

std::vector<std::string> ProxyManager::getProxiesBeingPrompted() {
    AnswersStay lock(*this);
    std::vector<std::string> keys;
    for (const auto& [key, context] : mContexts) {
        if (context.isBeingPrompted) keys.push_back(key);
    }
    return keys;
}

ProxyManager::Credentials ProxyManager::getProxyCredentials(const std::string& proxyAddress) {
    const std::string key = normalizeProxyAddress(proxyAddress);
    // The stored credentials it may load count from the moment the configuration was ready,
    // which moved the generation on: loading them changes no answer a client was made from.
    AnswersStay lock(*this);
    _loadCachedCredentials();
    auto found = mContexts.find(key);
    if (found == mContexts.end() || found->second.isBeingPrompted) return Credentials();
    return found->second.credentials;
}

void ProxyManager::setProxyCredentials(const std::string& proxyAddress, const Credentials& credentials, bool save,
                                       const corlith::source::location& location) {
    const std::string key = normalizeProxyAddress(proxyAddress);
    const bool clearing = credentials.first.empty() && credentials.second.empty();
    std::function<void(bool)> waiting;
    {
        AnswersChange lock(*this);
        _loadCachedCredentials();
        auto found = mContexts.find(key);
        // The store follows every change to what is saved: a saved proxy that is cleared or
        // replaced leaves it at once, so it cannot come back at the next start.
        const bool wasSaved = found != mContexts.end() && found->second.saveCredentials;
        if (clearing) {
            if (found != mContexts.end()) {
                waiting = std::move(found->second.callback);
                CORLITH_LOG_DEBUG("Clearing proxy from cache: " << key);
                mContexts.erase(found);
            }
        } else if (found == mContexts.end()) {
            CORLITH_LOG_DEBUG("Currently unknown proxy: " << key << ", creating new context with credentials");
            ProxyAuthenticationContext& context = mContexts[key];
            context.credentials = credentials;
            context.saveCredentials = save;
        } else {
            ProxyAuthenticationContext& context = found->second;
            context.isBeingPrompted = false;
            context.saveCredentials = save;
            context.credentials = credentials;
            waiting = std::move(context.callback);
            context.callback = nullptr;
        }
        if (save || wasSaved) {
            if (mConfigReady) {
                // Written while the contexts are held, so that two saves can never land in the
                // store in the opposite order of the changes they carry.
                saveCredentialsLocked();
            } else {
                mCredentialsSavePending.store(true);
            }
        }
    }
    callProxyAuthCallback(waiting, true, location, CORLITH_LOCATION);
}

void ProxyManager::onLoginComplete() {
    AnswersChange lock(*this);
    // Until the configuration is ready the store cannot be read, and writing it then would
    // erase what earlier runs saved.
    if (!mConfigReady || !mCredentialsSavePending.exchange(false)) return;
    _loadCachedCredentials();
    saveCredentialsLocked();
}

void ProxyManager::saveCredentialsLocked() {
    mCoreFramework.lockOrThrow()->setStringSetting(kCredentialStoreKey, serialiseCredentials(mContexts));
}

void ProxyManager::_loadCachedCredentials() {
    if (!mConfigReady || mCredentialsLoaded) return;
    const std::string stored = mCoreFramework.lockOrThrow()->getStringSetting(kCredentialStoreKey);
    for (auto& [key, context] : deserialiseCredentials(stored)) {
        // Credentials given in this run are newer than the stored ones.
        ProxyAuthenticationContext& held = mContexts[key];
        if (!held.credentials.first.empty()) continue;
        held.credentials = context.credentials;
        held.saveCredentials = true;
    }
    mCredentialsLoaded = true;
}

std::string ProxyManager::serialiseCredentials(const ContextMap& contexts) {
    web::json::value stored = web::json::value::object();
    for (const auto& [key, context] : contexts) {
        if (!context.saveCredentials) continue;
        web::json::value entry = web::json::value::object();
        entry["username"] = web::json::value::string(context.credentials.first);
        entry["password"] = web::json::value::string(*context.credentials.second.str());
        stored[key] = std::move(entry);
    }
    return stored.serialize();
}

ProxyManager::ContextMap ProxyManager::deserialiseCredentials(const std::string& text) {
    ContextMap contexts;
    if (text.empty()) return contexts;
    try {
        const web::json::value stored = web::json::value::parse(text);
        if (!stored.is_object()) return contexts;
        for (const auto& [name, member] : stored.as_object()) {
            const std::string key = normalizeProxyAddress(name);
            const std::string user = member.has_string_field("username") ? member.at("username").as_string() : "";
            const std::string password = member.has_string_field("password") ? member.at("password").as_string() : "";
            if (key.empty() || user.empty() || password.empty()) continue;
            ProxyAuthenticationContext& context = contexts[key];
            context.credentials = Credentials(user, corlith::encrypted_corlith_string(password));
            context.isBeingPrompted = false;
        }
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Encountered exception while parsing credentials: " << e.what());
    }
    return contexts;
}

}  // namespace network
