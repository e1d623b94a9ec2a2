#include "MosquittoPeer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace curalis::testing {

MosquittoPeer::MosquittoPeer(const Options& options) : pki_(options.pki ? options.pki : &TestPki::shared())
{
    const std::string mosquitto = findProgram("mosquitto");
    const std::string passwdTool = findProgram("mosquitto_passwd");
    if (mosquitto.empty() || passwdTool.empty()) {
        error_ = "mosquitto not installed";
        return;
    }
    const auto& d = dir_.path();
    bool first = true;
    // mosquitto_passwd -c creates the file, so only the first user passes it; later users are
    // added to that file.
    for (const auto& [user, password] : options.users) {
        std::vector<std::string> argv{passwdTool, "-b"};
        if (first)
            argv.push_back("-c");
        argv.insert(argv.end(), {(d / "passwd").string(), user, password});
        ChildProcess::Options quiet;
        quiet.stdoutFile = d / "passwd.out";
        quiet.stderrFile = d / "passwd.out";
        ChildProcess(argv, quiet).wait(std::chrono::seconds(20));
        first = false;
    }
    // Only this process's user may read or write the password file.
    if (!options.users.empty())
        ::chmod((d / "passwd").c_str(), 0600);

    // The broker keeps this process's user, so it can read the private folder.
    const passwd* self = ::getpwuid(::geteuid());
    // The lambda writes the config for the port it is given and returns the started broker.
    started_ = startOnFreePort(process_, port_, [&](int port) {
        std::ostringstream conf;
        conf << "per_listener_settings false\n"
             << "listener " << port << " 127.0.0.1\n"
             << "persistence false\n"
             << "log_dest file " << (d / "mosquitto.log").string() << "\n"
             << "log_type all\n"
             << "connection_messages true\n";
        if (self)
            conf << "user " << self->pw_name << "\n";
        // With no users any client may connect; otherwise only those in the password file.
        if (options.users.empty())
            conf << "allow_anonymous true\n";
        else
            conf << "allow_anonymous false\npassword_file " << (d / "passwd").string() << "\n";
        if (options.tls)
            conf << "certfile " << pki_->certFile().string() << "\nkeyfile " << pki_->keyFile().string() << "\n";
        writeFile(d / "mosquitto.conf", conf.str());
        ChildProcess::Options run;
        run.stdoutFile = d / "mosquitto.out";
        run.stderrFile = d / "mosquitto.err";
        return ChildProcess({mosquitto, "-c", (d / "mosquitto.conf").string()}, run);
    });
    // The error carries the broker's stderr and log to show why it failed.
    if (!started_)
        error_ = "mosquitto did not come up: " + readFile(d / "mosquitto.err").value_or("") + log();
}

MosquittoPeer::~MosquittoPeer()
{
    process_.stop();
}

std::string MosquittoPeer::log() const
{
    return readFile(dir_.path() / "mosquitto.log").value_or("");
}

bool MosquittoPeer::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The text is checked before the deadline, so a zero timeout still reads the log once; the
    // whole file is reread every 50 ms.
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace curalis::testing
