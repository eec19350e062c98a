#pragma once

// A CONNECT proxy on 127.0.0.1 that asks for NTLM and checks it through the system's GSSAPI
// (gss_accept_sec_context with the gss-ntlmssp mechanism, against a users file made here and
// named by NTLM_USER_FILE), then tunnels bytes to 127.0.0.1 at the requested port. squid's own
// NTLM helpers cannot complete a real exchange on a machine without a domain, hence this one.
//
// Each connection has its own acceptor context, so the two legs of one exchange must come on one
// connection (as NTLM requires), unless the proxy is told to close between them. It answers
// every CONNECT without a usable authorization with 407 and the configured offers.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <cpprest/asyncrt_utils.h>

#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/ScriptedServer.h"

namespace testsupport {

class NtlmProxy {
public:
    struct Options {
        // "DOMAIN" to user to password.
        std::string domain = "TESTDOM";
        std::map<std::string, std::string> users;
        // The "Proxy-Authenticate" lines of a 407 without a token.
        std::vector<std::string> offers = {"NTLM"};
        // Closes the connection after the challenge, so the second leg cannot come on it.
        bool closeBetweenLegs = false;
    };

    explicit NtlmProxy(Options options)
        : mOptions(std::move(options)), mServer([this](ScriptedServer::Connection& connection) { serve(connection); }) {
        std::string lines;
        for (const auto& [user, password] : mOptions.users)
            lines += mOptions.domain + ":" + user + ":" + password + "\n";
        // Read by the mechanism when an acceptor starts; every instance writes the same kind of
        // file, and the test process holds one proxy at a time.
        ::setenv("NTLM_USER_FILE", mFolder.write("users", lines).c_str(), 1);
    }

    std::string address() const { return "http://127.0.0.1:" + std::to_string(mServer.port()); }
    int connections() const { return mServer.connections(); }
    // The CONNECT requests seen, each with whether it was let through.
    struct Seen {
        std::string head;
        bool accepted = false;
    };
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }
    // The users the proxy accepted, as GSSAPI named them.
    std::vector<std::string> accepted() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAccepted;
    }

private:
    static gss_OID ntlm() {
        static unsigned char value[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
        static gss_OID_desc oid = {sizeof(value), value};
        return &oid;
    }

    static std::string headerValue(const std::string& head, const std::string& name) {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string key = "\r\n" + name + ":";
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(key);
        if (at == std::string::npos) return std::string();
        size_t start = at + key.size();
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }

    void record(const std::string& head, bool accepted) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back({head, accepted});
    }

    bool challenge(ScriptedServer::Connection& connection, const std::string& token) {
        std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n";
        if (token.empty()) {
            for (const std::string& offer : mOptions.offers) answer += "Proxy-Authenticate: " + offer + "\r\n";
        } else {
            answer += "Proxy-Authenticate: NTLM " + token + "\r\n";
        }
        if (!token.empty() && mOptions.closeBetweenLegs) answer += "Connection: close\r\n";
        return connection.write(answer + "\r\n");
    }

    void serve(ScriptedServer::Connection& connection) {
        OM_uint32 minor = 0;
        gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
        gss_OID_set_desc mechanisms{1, ntlm()};
        gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT, &credential, nullptr,
                         nullptr);
        gss_ctx_id_t context = GSS_C_NO_CONTEXT;
        for (;;) {
            const std::string head = connection.readUntil("\r\n\r\n");
            if (head.empty()) break;
            const std::string authorization = headerValue(head, "Proxy-Authorization");
            if (authorization.rfind("NTLM ", 0) != 0) {
                record(head, false);
                if (!challenge(connection, std::string())) break;
                continue;
            }
            std::vector<unsigned char> token;
            try {
                token = utility::conversions::from_base64(authorization.substr(5));
            } catch (const std::exception&) {
                record(head, false);
                break;
            }
            gss_buffer_desc input{token.size(), token.data()};
            gss_buffer_desc output{0, nullptr};
            gss_name_t source = GSS_C_NO_NAME;
            const OM_uint32 major =
                gss_accept_sec_context(&minor, &context, credential, &input, GSS_C_NO_CHANNEL_BINDINGS, &source,
                                       nullptr, &output, nullptr, nullptr, nullptr);
            const std::string reply(static_cast<const char*>(output.value), output.length);
            gss_release_buffer(&minor, &output);
            if (major == GSS_S_CONTINUE_NEEDED) {
                record(head, false);
                const bool written =
                    challenge(connection,
                              utility::conversions::to_base64(std::vector<unsigned char>(reply.begin(), reply.end())));
                if (!written || mOptions.closeBetweenLegs) break;
                continue;
            }
            if (major != GSS_S_COMPLETE) {
                // A failed exchange starts again from the first leg on this connection.
                record(head, false);
                if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
                if (!challenge(connection, std::string())) break;
                continue;
            }
            gss_buffer_desc name{0, nullptr};
            gss_display_name(&minor, source, &name, nullptr);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // The mechanism counts the name's terminating NUL in its length.
                std::string user(static_cast<const char*>(name.value), name.length);
                while (!user.empty() && user.back() == '\0') user.pop_back();
                mAccepted.push_back(user);
            }
            gss_release_buffer(&minor, &name);
            gss_release_name(&minor, &source);
            record(head, true);
            const size_t colon = head.find(':');
            const uint16_t port = static_cast<uint16_t>(std::stoi(head.substr(colon + 1)));
            if (connection.write("HTTP/1.1 200 Connection established\r\n\r\n")) connection.relay(port);
            break;
        }
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential);
    }

    Options mOptions;
    testing_support::TestFolder mFolder;
    mutable std::mutex mMutex;
    std::vector<Seen> mSeen;
    std::vector<std::string> mAccepted;
    ScriptedServer mServer;
};

}  // namespace testsupport
