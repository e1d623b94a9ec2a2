// The proxy credential look-up against a keyring on a private session bus.
// The keyring here owns the Secret Service name and never answers a call,
// as a keyring that waits on an unlock prompt nobody sees: the look-up must
// give up within its limit instead of holding the proxy test and every web
// request.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestHarness.h"
#include "proxy/ProxyCredentialStore.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using curalis::proxy::StoredCredentials;
using curalis::testing::ChildProcess;
using curalis::testing::TempDir;

namespace {

class SilentKeyring {
public:
    explicit SilentKeyring(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string())
    {
        daemon_ = ChildProcess({curalis::testing::findProgram("dbus-daemon"), "--session", "--nofork",
                                "--address=" + address_});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(dir / "bus") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            error_ = error ? error->message : "no connection";
            g_clear_error(&error);
            return;
        }
        // Every call that reaches us is swallowed: no reply, no error.
        g_dbus_connection_add_filter(connection_, &SilentKeyring::swallowCalls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            error_ = error ? error->message : "no reply";
            g_clear_error(&error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1)
            error_ = "the Secret Service name is taken";
    }
    ~SilentKeyring()
    {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    SilentKeyring(const SilentKeyring&) = delete;
    SilentKeyring& operator=(const SilentKeyring&) = delete;

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    static GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
    {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    std::string address_;
    ChildProcess daemon_;
    GDBusConnection* connection_ = nullptr;
    std::string error_;
};

}  // namespace

TEST(StoredProxyCredentials, AKeyringThatNeverAnswersIsGivenUpWithinTheLimit)
{
    if (curalis::testing::findProgram("dbus-daemon").empty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    TempDir dir{"curalis-keyring"};
    SilentKeyring keyring(dir.path());
    ASSERT_EQ(keyring.error(), "");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);

    // Twice: the second look-up meets the service object the first one left.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto start = std::chrono::steady_clock::now();
        const StoredCredentials found = curalis::proxy::findStoredProxyCredentials("proxy.example", 3128, true, 300ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        // Far below the bus's own 25 s call time-out, with room for a loaded machine.
        EXPECT_LT(waited, 8s);
        EXPECT_EQ(found.code, StoredCredentials::NotFound);
        EXPECT_EQ(found.user, "");
        EXPECT_EQ(found.password, "");
    }
}
