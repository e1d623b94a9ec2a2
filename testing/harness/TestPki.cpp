/*
 * Builds a throw-away certificate authority and a server certificate by running the openssl
 * command three times, in this order, inside the object's own temporary folder: a self-signed CA,
 * then a server key with a signing request, then that request signed by the CA with the extension
 * file's names and usages. Each later step reads files the one before wrote. A failed step throws,
 * so a constructed TestPki has all three files, and shared() makes one such set on first use and
 * keeps it until the program ends.
 */
#include "TestPki.h"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace curalis::testing {

namespace {

void runOpenssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{findProgram("openssl")};
    if (argv[0].empty())
        throw std::runtime_error("openssl command not installed");
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.stdoutFile = "/dev/null";
    options.stderrFile = "/dev/null";
    ChildProcess child(argv, options);
    // Output is discarded; a run that ends by a signal, exits nonzero or takes longer than 30 s
    // throws, and the child's destructor then ends it.
    auto status = child.wait(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("openssl " + args.front() + " failed");
}

}  // namespace

TestPki::TestPki()
{
    ca_ = dir_ / "ca.pem";
    cert_ = dir_ / "server.pem";
    key_ = dir_ / "server.key";
    const auto caKey = dir_ / "ca.key";
    const auto csr = dir_ / "server.csr";
    const auto ext = dir_ / "server.ext";
    writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                   "basicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n");
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                caKey.string(), "-out", ca_.string(), "-days", "2", "-subj", "/CN=Curalis Test CA"});
    runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                key_.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    runOpenssl({"x509", "-req", "-in", csr.string(), "-CA", ca_.string(), "-CAkey", caKey.string(),
                "-CAcreateserial", "-out", cert_.string(), "-days", "2", "-extfile", ext.string()});
}

const TestPki& TestPki::shared()
{
    static TestPki instance;
    return instance;
}

}  // namespace curalis::testing
