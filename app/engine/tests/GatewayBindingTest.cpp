// The run-time bindings of libpd45 and libzknet: load failures with their
// console lines and codes (stand-in libraries built beside the tests), the
// records the login hands over byte for byte, the call order, buffered
// session I/O, the option helpers, and the relay channel: the log bridge,
// reassembly of received records and the routing channels.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>

#include "GatewayTestSupport.h"
#include "WebQueryTestSupport.h"
#include "gateway/CPDNetSocket.h"
#include "gateway/FVZKNetChannelInstance.h"
#include "gateway/FVZKNetClipboardChannel.h"
#include "gateway/FVZKNetControlChannel.h"
#include "gateway/FVZKNetFtpChannel.h"
#include "gateway/PD45Instance.h"
#include "gateway/ZKNetCLL.h"

using gatewaytest::Pd45Stub;
using gatewaytest::stubLibrary;

namespace {

// A record written field by field at the offsets the library reads.
struct RecordBytes {
    // The buffer is zero-filled, so text written without a terminator still ends in a zero byte
    // and untouched fields read as 0. Callers keep each offset plus length inside the buffer.
    explicit RecordBytes(std::size_t size) : bytes(size, 0) {}
    RecordBytes& i32(std::size_t offset, std::int32_t v)
    {
        // Copies the int in host byte order, as the library reads it from memory.
        std::memcpy(&bytes[offset], &v, 4);
        return *this;
    }
    RecordBytes& text(std::size_t offset, const std::string& s)
    {
        std::memcpy(&bytes[offset], s.data(), s.size());
        return *this;
    }
    std::vector<unsigned char> bytes;
};

// What one run of a piece of code printed on standard output and error.
struct Console {
    std::string out, err;
};

// Captures both standard streams only for the time f runs.
template <typename F>
Console console(F&& f)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    // Flushing stdout moves anything still held in the C buffer into the capture before it is read
    // back.
    std::fflush(stdout);
    Console c;
    c.err = ::testing::internal::GetCapturedStderr();
    c.out = ::testing::internal::GetCapturedStdout();
    return c;
}

}  // namespace

// ---- libpd45 ---------------------------------------------------------------

TEST(Pd45Binding, LoadFailuresGiveTheirCodesAndConsoleLines)
{
    // A name with no built library behind it, so the load fails at opening the file itself.
    const std::string missing = stubLibrary("curalis_stub_missing");
    struct Case {
        const char* name;
        std::string file;
        int code;
        std::string out;
        std::string error;  // part of the reason kept for the log
    };
    // Each way of failing has its own code and console text. A missing file gives -11. A missing
    // SetDelegate gives -3 with a printed line. Another missing required function gives -2 and
    // prints nothing. A factory that makes no session object gives -3 again. The dlerror line ends
    // in a space before the newline, which the exact comparison checks.
    const std::vector<Case> cases = {
        {"file missing", missing, -11,
         "dlerror : " + missing + ": cannot open shared object file: No such file or directory \n",
         missing + ": cannot open shared object file"},
        {"without SetDelegate", stubLibrary("curalis_stub_pd45_no_delegate"), -3, "SetDelegate load fail\n",
         "undefined symbol: SetDelegate"},
        {"without a required function", stubLibrary("curalis_stub_pd45_no_socketfd"), -2, "",
         "undefined symbol: GetSocketFD"},
        {"factory makes no session object", stubLibrary("curalis_stub_pd45_no_session"), -3, "",
         "GetPD4Net made no session object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int code = 0;
        // The CPDNet42 lives inside the lambda, so anything its destructor prints is captured too.
        Console printed = console([&] {
            CPDNet42 net;
            code = net.load(nullptr, c.file.c_str());
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(printed.out, c.out);

        // The instance reports the failure on the console and answers -1;
        // the loader's words stay for the log.
        PD45Instance instance(c.file);
        // Starting at true makes sure the false seen later comes from initialize.
        bool initialized = true;
        int connected = 0, closed = 0;
        printed = console([&] {
            initialized = instance.initialize();
            instance.setConfig({.url = "127.0.0.1", .port = 9});
            connected = instance.connect();
            closed = instance.disconnect();
        });
        EXPECT_FALSE(initialized);
        EXPECT_EQ(instance.loadResult(), c.code);
        EXPECT_NE(instance.loadError().find(c.error), std::string::npos) << instance.loadError();
        EXPECT_EQ(printed.err, "pd45 load failed.(" + std::to_string(c.code) + ")\n");
        EXPECT_EQ(connected, -1);
        EXPECT_EQ(closed, -1);
    }
}

TEST(Pd45Binding, OptionalFunctionsMayBeMissing)
{
    // Only optional entries are missing, so the load still answers 0 and prints nothing. The
    // missing ones answer -1 or nullptr, while GetConnectPath shows a bound one passing on the
    // stub's own value.
    Pd45Stub stub("curalis_stub_pd45_no_optional");
    CPDNet42 net;
    Console printed = console([&] { EXPECT_EQ(net.load(nullptr, stub.path().c_str()), 0); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(net.StopWait(), -1);
    EXPECT_EQ(net.StartWait(0), -1);
    EXPECT_EQ(net.RGetPeerName(), nullptr);
    EXPECT_EQ(net.GetConnectPath(), 43001);  // the bound ones forward
}

TEST(Pd45Binding, SessionIsMadeUsedClosedAndThenDeleted)
{
    Pd45Stub stub;
    {
        PD45Instance instance(stub.path());
        ASSERT_TRUE(instance.initialize());
        // initialize first asks for the session object, then installs the two reconnect callbacks
        // and the log function, in that order.
        EXPECT_EQ(stub.calls(),
                  "GetPD4Net\nSetReConnectStateCallbackFunc\nSetReConnectStateCallbackFuncEx\nSetLogFunction\n");
        instance.setConfig({.url = "gw.example", .port = 80});
        // makeSession(-7) makes the stub answer -7 to the session request, and connect hands that
        // result back unchanged.
        stub.makeSession(-7);
        EXPECT_EQ(instance.connect(), -7);
        EXPECT_EQ(stub.logResult(), 1);  // the installed log callback accepted the line
        // Clearing the record here leaves only the calls made by disconnect and the destructor.
        stub.reset();
        EXPECT_EQ(instance.disconnect(), 0);
    }
    // Closed once (by disconnect), then destroyed with the library's own call.
    EXPECT_EQ(stub.calls(), "CloseSession\nDeletePD4Net\n");

    stub.reset();
    {
        PD45Instance instance(stub.path());
        ASSERT_TRUE(instance.initialize());
    }
    // Dropped without disconnect: still closed before it is deleted.
    EXPECT_EQ(stub.calls(), "GetPD4Net\nSetReConnectStateCallbackFunc\nSetReConnectStateCallbackFuncEx\n"
                            "SetLogFunction\nCloseSession\nDeletePD4Net\n");

    // A further session object replaces the current one, which is ended.
    CPDNet42 net;
    // load already made a session object, so after the reset a further getPDNet42 shows the whole
    // replacement. The new object is requested before the current one is closed and deleted.
    ASSERT_EQ(net.load(nullptr, stub.path().c_str()), 0);
    stub.reset();
    EXPECT_EQ(net.getPDNet42(), 0);
    EXPECT_EQ(stub.calls(), "GetPD4Net\nCloseSession\nDeletePD4Net\n");
}

TEST(Pd45Binding, RecordsCarryTheSettingsByteForByte)
{
    Pd45Stub stub;
    struct Case {
        const char* name;
        PD45Configure configure;
        std::vector<unsigned char> login;
        std::vector<unsigned char> network;
    };
    // The login record is 1548 bytes, with each field at a fixed offset and the zero fill ending
    // each text. Only commMode varies between cases: 3 for sslType 0 and 6 for sslType 1.
    auto login = [](int commMode) {
        return RecordBytes(1548)
            .i32(0, 1001)
            .text(4, "session")
            .text(132, "user")
            .text(260, "company")
            .text(396, "gw.example")
            .i32(524, 8080)
            .i32(1540, commMode)
            .i32(1544, 0)
            .bytes;
    };
    // Texts left unset stay empty, so their fields keep their zero bytes.
    PD45Configure base{.url = "gw.example", .port = 8080, .companyID = "company", .sessionID = "session",
                       .userID = "user"};
    PD45Configure tls = base;
    tls.sslType = 1;
    PD45Configure proxied = base;
    proxied.proxyAddress = "proxy.example";
    proxied.proxyPort = 3128;
    proxied.proxyUser = "alice";
    proxied.proxyPwd = "secret";
    PD45Configure notProxied = proxied;
    notProxied.proxyPort = -1;
    // The network record is 528 zero bytes unless a proxy is used. With a proxy, the address,
    // port, user and password land at 264, 392, 396 and 460. A proxy port of -1 leaves the record
    // all zero even though the address is set.
    const std::vector<Case> cases = {
        {"look-alike TLS, no proxy", base, login(3), RecordBytes(528).bytes},
        {"real TLS", tls, login(6), RecordBytes(528).bytes},
        {"proxy", proxied, login(3),
         RecordBytes(528).text(264, "proxy.example").i32(392, 3128).text(396, "alice").text(460, "secret").bytes},
        {"proxy port -1 means no proxy", notProxied, login(3), RecordBytes(528).bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.reset();
        PD45Instance instance(stub.path());
        ASSERT_TRUE(instance.initialize());
        instance.setConfig(c.configure);
        // Each connect goes through a fresh instance, so the records compared are the ones this
        // case produced.
        EXPECT_EQ(instance.connect(), 0);
        EXPECT_EQ(stub.login(), c.login);
        EXPECT_EQ(stub.network(), c.network);
    }
}

TEST(Pd45Binding, TextsThatDoNotFitTheirFieldsNeverReachTheLibrary)
{
    Pd45Stub stub;
    struct Case {
        const char* name;
        PD45Configure configure;
        int result;
    };
    // The gateway address field runs from 396 to 524 in the login record, which is 128 bytes. That
    // fits 127 characters plus a terminator, but not 128 characters. The user ID shows another
    // 127-character field passing.
    PD45Configure longest{.url = std::string(127, 'h'), .port = 1, .userID = std::string(127, 'u')};
    PD45Configure longUrl{.url = std::string(128, 'h'), .port = 1};
    PD45Configure longCompany{.url = "h", .port = 1, .companyID = std::string(128, 'c')};
    // Proxy port 8 makes the proxy fields count, so the password is checked. Its field runs from
    // 460 to the record's end at 528, which is 64 bytes and so holds at most 63 characters with a
    // terminator.
    PD45Configure longPassword{.url = "h", .port = 1, .proxyAddress = "p", .proxyPort = 8,
                               .proxyPwd = std::string(64, 'p')};
    const std::vector<Case> cases = {{"127 characters fit", longest, 0},
                                     {"gateway address of 128", longUrl, -1},
                                     {"company of 128", longCompany, -1},
                                     {"proxy password of 64", longPassword, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PD45Instance instance(stub.path());
        ASSERT_TRUE(instance.initialize());
        // Resetting after initialize keeps only the calls made by connect.
        stub.reset();
        instance.setConfig(c.configure);
        EXPECT_EQ(instance.connect(), c.result);
        // A refused text must stop connect before MakeSessionEx, so none of it reaches the
        // library.
        const bool called = stub.calls().find("MakeSessionEx") != std::string::npos;
        EXPECT_EQ(called, c.result == 0);
    }
}

TEST(Pd45Binding, BufferedSocketReadsAndWritesThroughTheLibrary)
{
    Pd45Stub stub;
    std::string input;
    // 100 bytes cycling through a to z, so any chunk delivered in the wrong place shows up in the
    // final comparison.
    for (int i = 0; i < 100; ++i) input += static_cast<char>('a' + i % 26);

    {   // No buffers: every write and read goes to the library at once.
        CPDNetSocket socket(0, 0);
        ASSERT_EQ(socket.load(nullptr, stub.path().c_str()), 0);
        stub.setInput(input);
        // Without buffers, each write and each read is a single library call of exactly the
        // requested size.
        EXPECT_TRUE(socket.write("0123456789", 10));
        char out[10];
        EXPECT_TRUE(socket.read(out, 10));
        EXPECT_EQ(std::string(out, 10), input.substr(0, 10));
        EXPECT_EQ(stub.io(), "W10 X10 ");
        EXPECT_EQ(stub.written(), "0123456789");
    }
    stub.reset();
    {   // A 64-byte read buffer: 4 bytes pending, then a read of 10.
        CPDNetSocket socket(0, 64);
        ASSERT_EQ(socket.load(nullptr, stub.path().c_str()), 0);
        stub.setInput(input);
        std::string got(100, '\0');
        // The first read refills the 64-byte buffer and takes 60, leaving 4. The second read takes
        // those 4 and asks for 64 more, but only 36 of the 100 bytes remain. It takes 6 of them
        // and leaves 30, which the third read takes without calling the library.
        EXPECT_TRUE(socket.read(got.data(), 60));
        EXPECT_EQ(socket.readPending(), 4u);
        EXPECT_TRUE(socket.read(got.data() + 60, 10));  // 4 pending + 6 of a refill
        EXPECT_EQ(socket.readPending(), 30u);
        EXPECT_TRUE(socket.read(got.data() + 70, 30));  // from the buffer alone
        EXPECT_EQ(got, input);
        EXPECT_EQ(stub.io(), "R64 R64 ");
        char one;
        // All 100 bytes are used up, so the refill gets nothing and the read fails.
        EXPECT_FALSE(socket.read(&one, 1));  // the library has nothing more
    }
    stub.reset();
    {   // A 16-byte write buffer.
        CPDNetSocket socket(16, 0);
        ASSERT_EQ(socket.load(nullptr, stub.path().c_str()), 0);
        const std::string a(10, 'a'), b(10, 'b'), c(40, 'c');
        EXPECT_TRUE(socket.write(a.data(), 10));
        EXPECT_EQ(stub.io(), "");
        EXPECT_TRUE(socket.write(b.data(), 10));  // fills and sends 16, keeps 4
        EXPECT_TRUE(socket.flush());
        EXPECT_TRUE(socket.write(c.data(), 40));  // 16 buffered and sent, the other 24 at once
        EXPECT_EQ(stub.io(), "W16 W4 W16 W24 ");
        EXPECT_EQ(stub.written(), a + b + c);
        // A null buffer or a zero length is refused before anything is buffered.
        EXPECT_FALSE(socket.write(nullptr, 4));
        EXPECT_FALSE(socket.write(a.data(), 0));
        // failWrite(5) makes the stub fail a later write. The 10 bytes still fit in the buffer, so
        // only flush sees the failure, and the buffer is emptied whether or not the send failed.
        stub.failWrite(5);
        EXPECT_TRUE(socket.write(a.data(), 10));
        EXPECT_FALSE(socket.flush());
        EXPECT_EQ(socket.writeBufferCount(), 0u);  // dropped either way
    }
}

TEST(Pd45Binding, BufferSizesBelowWhatIsPendingAreRefused)
{
    Pd45Stub stub;
    std::string input;
    for (int i = 0; i < 100; ++i) input += static_cast<char>('a' + i % 26);

    {   // 30 bytes read from the session and not yet taken.
        CPDNetSocket socket(0, 64);
        ASSERT_EQ(socket.load(nullptr, stub.path().c_str()), 0);
        stub.setInput(input);
        std::string got(64, '\0');
        ASSERT_TRUE(socket.read(got.data(), 34));
        ASSERT_EQ(socket.readPending(), 30u);
        // 0, 1 and 29 are all below the 30 bytes pending. Each refusal must leave the capacity and
        // the contents as they were.
        for (std::uint32_t size : {0u, 1u, 29u}) {
            SCOPED_TRACE(size);
            EXPECT_FALSE(socket.SetReadBufferSize(size));
            EXPECT_EQ(socket.readBufferCapacity(), 64u);
            EXPECT_EQ(socket.readPending(), 30u);
        }
        // SetBufferSize refuses the whole change because the read size of 0 is too small, even
        // though the write size alone would be accepted.
        EXPECT_FALSE(socket.SetBufferSize(0, 8));
        // Exactly the pending amount is enough, and the 30 bytes survive the resize, as the next
        // read shows.
        EXPECT_TRUE(socket.SetReadBufferSize(30));
        EXPECT_EQ(socket.readBufferCapacity(), 30u);
        ASSERT_TRUE(socket.read(got.data() + 34, 30));
        EXPECT_EQ(got, input.substr(0, 64));
        // With nothing pending, the read buffer can be removed entirely.
        EXPECT_TRUE(socket.SetReadBufferSize(0));
    }
    stub.reset();
    {   // 10 bytes written and not yet sent.
        CPDNetSocket socket(16, 0);
        ASSERT_EQ(socket.load(nullptr, stub.path().c_str()), 0);
        const std::string a(10, 'a');
        ASSERT_TRUE(socket.write(a.data(), 10));
        for (std::uint32_t size : {0u, 4u, 9u}) {
            SCOPED_TRACE(size);
            EXPECT_FALSE(socket.SetWriteBufferSize(size));
            EXPECT_EQ(socket.writeBufferCapacity(), 16u);
            EXPECT_EQ(socket.writeBufferCount(), 10u);
        }
        // Shrinking to the 10 bytes held keeps them, and flush then sends exactly those.
        EXPECT_TRUE(socket.SetWriteBufferSize(10));
        EXPECT_TRUE(socket.flush());
        EXPECT_EQ(stub.written(), a);
        EXPECT_TRUE(socket.SetBufferSize(0, 0));
        EXPECT_EQ(socket.writeBufferCapacity(), 0u);
    }
}

TEST(Pd45Binding, OptionHelpersSendFieldsInOrderAndNumberTheirFailures)
{
    Pd45Stub stub;
    CPDNet42 net;
    ASSERT_EQ(net.load(nullptr, stub.path().c_str()), 0);

    _SERVER_REC_OPT server{};
    std::strcpy(server.userName, "u");
    std::strcpy(server.mac, "m");
    std::strcpy(server.mobileName, "phone");
    server.mobileType = 0;           // not set: not sent
    server.mobileEngineVersion = 0;  // 0 or more: sent
    EXPECT_EQ(net.SetServerRecOpt(&server), 0);
    // Only fields that are set become option calls, in field order: the three texts, then the
    // engine version. The zero mobileType is left out.
    EXPECT_EQ(stub.options(), "S1000/1002/1=u S1000/1005/1=m S1000/1009/5=phone S1000/1010/4=0 ");

    stub.reset();
    // Only the four nonzero arguments become option calls.
    EXPECT_EQ(net.SetReConnectTime(1, 0, 3, 0, 5, 0, 0, 0, 0, 0, 11), 0);
    EXPECT_EQ(stub.options(), "S9000/9001/8=1 S9000/9006/8=3 S9000/9003/8=5 S9000/9011/8=11 ");

    stub.reset();
    _HOST_REC_OPT host{};
    std::strcpy(host.fileName, "f");
    std::strcpy(host.path, "p");
    std::memset(host.hostMac, 'x', sizeof host.hostMac);  // filled to the last byte: sent whole
    host.qmemMaxSize = 9;
    EXPECT_EQ(net.SetHostRecOpt(&host), 0);
    EXPECT_EQ(stub.options(), "S2000/2003/1=f S2000/2004/1=p S2000/2014/20=" + std::string(20, 'x') +
                                  " S2000/2015/4=9 ");

    // failSetOpt makes the stub answer failValue at the failCall-th option call, and the helper's
    // return then tells which field failed. Whether a positive answer counts as a failure differs
    // by helper. A 1 at the host record's second call fails with -2, but a 1 at the certificates'
    // first call still gives 0.
    struct Failure {
        const char* name;
        int failCall;
        int failValue;
        std::function<int()> run;
        int expected;
    };
    _REALSSL_CERT_OPT certs{};
    std::strcpy(certs.caFile, "ca.pem");
    std::strcpy(certs.keyFile, "key.pem");
    const std::vector<Failure> failures = {
        {"host record: second text", 2, 1, [&] { return net.SetHostRecOpt(&host); }, -2},
        {"host record: the int", 4, 1, [&] { return net.SetHostRecOpt(&host); }, -13},
        {"server record: the last int", 4, 3, [&] { return net.SetServerRecOpt(&server); }, -9},
        {"certificates: a positive result is no failure", 1, 1, [&] { return net.SetRealSslCertOpt(&certs); }, 0},
        {"certificates: key file", 2, -1, [&] { return net.SetRealSslCertOpt(&certs); }, -3},
        {"speed check: send buffer", 2, 1, [&] { return net.SetTunnelSpeedCheckOpt(1, 0, 0, 4096); }, -4},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        stub.reset();
        stub.failSetOpt(f.failCall, f.failValue);
        EXPECT_EQ(f.run(), f.expected);
    }

    stub.reset();
    stub.getOpt(700003);
    // GetMakeSessionError returns the stub's value as it is.
    EXPECT_EQ(net.GetMakeSessionError(), 700003);
    _REALSSL_CERT_INFO info;
    stub.reset();
    stub.getOpt(5, 5);
    EXPECT_EQ(net.GetRealSslCertInfo(&info), -5);  // the third int
    // All five fields are requested in order: two 128-byte texts, then three 4-byte ints. The
    // failure at the last of them comes back as -5.
    EXPECT_EQ(stub.options(), "G12000/12006/128 G12000/12007/128 G12000/12008/4 G12000/12009/4 G12000/12010/4 ");
    stub.reset();
    stub.getOpt(0, 1);
    // A zero from the stub is turned into -1 here.
    EXPECT_EQ(net.GetMakeSessionError(), -1);
    EXPECT_EQ(net.GetTunnelSpeed(), -1);  // 0 is no speed
    EXPECT_EQ(net.RealSslBadCertExpired(), 0);
}

// ---- libzknet --------------------------------------------------------------

TEST(ZknetBinding, LoadPrintsEachStepAndNeverReportsAFailureAsSuccess)
{
    struct Case {
        const char* name;
        std::string file;
        int code;
        std::string out;
        bool bound;
        std::string error;  // part of the loader's words
    };
    // Once the file is open, each of the four lookups prints its own line.
    const std::string steps = "NewZKNetCL_PROC: 0\nNewZKNetCLEx_PROC: 0\nDeleteZKNetCL_PROC: 0\nZKNetLogCallback_PROC: 0\n";
    // The loader leaves errno at 0 for a missing file and a missing name
    // alike: the result is still a failure.
    const std::vector<Case> cases = {
        {"file missing", stubLibrary("curalis_stub_missing"), -1, "LoadLibrary1: 0\nLoadLibrary: 0\n", false,
         "cannot open shared object file"},
        {"without RegisterLogCallback", stubLibrary("curalis_stub_zknet_no_log"), -1,
         "LoadLibrary1: 0\nLoadLibrary: 0\n" + steps, false, "undefined symbol: RegisterLogCallback"},
        {"all four", stubLibrary("curalis_stub_zknet"), 0, "LoadLibrary1: 0\nLoadLibrary: 0\n" + steps, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZKNetLibrary library;
        // Starts at 1, a value no case expects, so every checked outcome comes from LoadLibrary.
        int code = 1;
        Console printed = console([&] {
            errno = 0;
            code = library.LoadLibrary(c.file.c_str());
        });
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(printed.out, c.out);
        EXPECT_EQ(library.IsProc(), c.bound);

        // Once a handle is held, a later load returns at once.
        printed = console([&] {
            errno = 0;
            code = library.LoadLibrary(c.file.c_str());
        });
        // The PROC lines are printed only after the file has opened, so their presence tells
        // whether a handle was kept.
        if (c.out.find("PROC") == std::string::npos) {
            EXPECT_EQ(code, -1);  // no handle was kept: it tries again
        } else {
            // The handle is kept: the first load's answer comes at once, a
            // failure as much as a success.
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(printed.out, "LoadLibrary1: 0\n");
        }
        // What the loader said stays for the log.
        EXPECT_NE(library.loadError().find(c.error), std::string::npos) << library.loadError();
        // The loader's text is empty exactly when all four functions are bound.
        EXPECT_EQ(library.loadError().empty(), c.bound);
    }
}

TEST(ZknetBinding, ChannelWithoutAClientObjectAnswersMinusOne)
{
    webtest::LogLines log;
    ZKNetLibrary library;
    // A library object of its own, pointed at the stub, makes initialize fail on the stub without
    // touching the real library.
    FVZKNetChannelInstance channel(library, stubLibrary("curalis_stub_zknet"));
    bool made = true;
    console([&] { made = channel.initialize(); });
    EXPECT_FALSE(made);
    // RTLD_NOLOAD returns the handle of the stub already loaded by the channel without loading it
    // again, so the counter read here is the one the channel used. One registration happened even
    // though initialize failed.
    auto registrations = reinterpret_cast<int (*)()>(::dlsym(::dlopen(stubLibrary("curalis_stub_zknet").c_str(),
                                                                      RTLD_NOW | RTLD_NOLOAD),
                                                             "stub_registrations"));
    ASSERT_NE(registrations, nullptr);
    EXPECT_EQ(registrations(), 1);
    const auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "I|0|[ZKNet] library load Fail"), lines.end());

    // Without a client object, every operation answers -1 or false.
    EXPECT_EQ(channel.connect(), -1);
    EXPECT_FALSE(channel.setSocket(5));
    EXPECT_EQ(channel.disconnectBySelf(true), -1);
    EXPECT_EQ(channel.disconnectByException(), -1);
    EXPECT_EQ(channel.writeText(10, "x"), -1);
    EXPECT_EQ(channel.writeBinary(11, "x", 1), -1);
    // Nothing to delete, and still the close task says it ran.
    EXPECT_TRUE(channel.closeChannel());
}

TEST(ZknetBinding, RealLibraryMakesAClientAndItsLogLinesReachTheLogger)
{
    webtest::LogLines log;
    FVZKNetChannelInstance channel;
    bool made = false;
    console([&] { made = channel.initialize(); });
    ASSERT_TRUE(made);
    // The default channel loads the real library, and all of its functions are bound.
    EXPECT_TRUE(ZKNetCLL::IsProc());
    auto lines = log.take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("I|0|[ZKNet] library load : ") + ZKNetCL::Version()),
              lines.end());

    // Neither 0 nor -1 is accepted as a socket.
    EXPECT_FALSE(channel.setSocket(0));
    EXPECT_FALSE(channel.setSocket(-1));
    EXPECT_EQ(channel.proxySocket(), 0);
    EXPECT_EQ(channel.disconnectBySelf(false), 0);
    EXPECT_EQ(channel.disconnectBySelf(true), -7);  // nothing joined yet
    // closeChannel removes the client object, so a later connect has nothing to use.
    console([&] { EXPECT_TRUE(channel.closeChannel()); });
    EXPECT_FALSE(channel.hasClient());
    EXPECT_EQ(channel.connect(), -1);

    // A second channel: the library is held already, a new object is made.
    FVZKNetChannelInstance second;
    Console printed = console([&] {
        errno = 0;
        made = second.initialize();
    });
    EXPECT_TRUE(made);
    EXPECT_EQ(printed.out, "LoadLibrary1: 0\n");
    // The log callback is installed by now: the library's own line about the
    // new object came through the bridge.
    lines = log.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("I|0|[zknetcl_lib] ", 0) == 0 && l.find("Create ZKNet") != std::string::npos;
    }));
}

TEST(ZknetBinding, LibraryLevelsMapToLoggerLevelsAndTextStaysLiteral)
{
    webtest::LogLines log;
    const std::vector<std::pair<int, std::string>> levels = {{0, "D"}, {1, "D"}, {2, "I"}, {3, "W"},
                                                             {4, "E"}, {5, "I"}, {7, "I"}, {-1, "I"}};
    // Every level goes through the same callback, with a text full of % sequences and no
    // arguments.
    for (const auto& [level, letter] : levels)
        FVZKNetChannelInstance::logCallback("zknetcl_lib", "file.cpp", 1, static_cast<ZKNETCL_LOG_LEVEL>(level),
                                            "100% done %s %n", nullptr);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), levels.size());
    // Levels 0 and 1 map to D, 2 to I, 3 to W and 4 to E, and any other level, including 5, 7 and
    // -1, maps to I. The text arrives unchanged, so it is never used as a format that would read
    // the missing arguments.
    for (std::size_t i = 0; i < levels.size(); ++i)
        EXPECT_EQ(lines[i], levels[i].second + "|0|[zknetcl_lib] 100% done %s %n");
}

namespace {

// A received record as the sending side lays it out.
std::string record(std::int64_t token, const std::string& text, const std::string& payload)
{
    // A 250-byte header comes before the payload: an 8-byte token at 0, the 4-byte payload size at
    // 8, and the text from 12, zero-padded. For "hello world" the record is 261 bytes. Texts must
    // end before offset 250.
    std::string r(250 + payload.size(), '\0');
    const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(&r[0], &token, 8);
    std::memcpy(&r[8], &size, 4);
    std::memcpy(&r[12], text.data(), text.size());
    std::memcpy(&r[250], payload.data(), payload.size());
    return r;
}

struct Delivery {
    std::string text;
    std::uint32_t size;
    std::int64_t token;
    std::string payload;
    // Defaulted equality lets EXPECT_EQ compare whole lists of deliveries.
    bool operator==(const Delivery&) const = default;
};

class RecordingChannel : public FVZKNetChannelInstance {
public:
    // An empty path and a library object of its own keep the channel away from the real library.
    // It is driven only through callbackRead and drainReceivedData.
    RecordingChannel() : FVZKNetChannelInstance(library_, "") {}
    // Shutting down in this destructor runs while mutex_ and got_ still exist. The base destructor
    // runs only after they are gone.
    ~RecordingChannel() override { shutdownChannel(); }
    void receiveDataReady(const std::string& text, std::uint32_t size, std::int64_t token,
                          const std::vector<std::uint8_t>& data) override
    {
        std::lock_guard lock(mutex_);
        got_.push_back({text, size, token, std::string(data.begin(), data.end())});
    }
    std::vector<Delivery> got()
    {
        // Records taken in by callbackRead reach receiveDataReady only through this drain, so the
        // copy below sees everything received so far.
        drainReceivedData();
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    ZKNetLibrary library_;
    std::mutex mutex_;
    std::vector<Delivery> got_;
};

}  // namespace

TEST(ZknetChannel, PiecesAreReassembledIntoRecords)
{
    const std::string r = record(42, "clip.txt", "hello world");
    // The 261-byte record is split into pieces of 100, 100 and 61 bytes.
    const std::string a = r.substr(0, 100), b = r.substr(100, 100), c = r.substr(200);
    const Delivery hello{"clip.txt", 11, 42, "hello world"};
    using O = ZKNet::ORDER::TYPE;
    const O whole = ZKNet::ORDER::WHOLE;
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> pieces;
        std::vector<Delivery> expected;
    };
    // Orders 1, 2 and 0 act as first, middle and last piece. A stored start is dropped when an
    // order it does not expect arrives, and a last piece with no start is dropped. A new first
    // piece discards the old start. A whole record arriving in between is delivered itself and
    // ends the record in progress, so the later 2 and 0 have nothing to join.
    const std::vector<Case> cases = {
        {"whole", {{whole, r}}, {hello}},
        {"1, 2, 0", {{1, a}, {2, b}, {0, c}}, {hello}},
        {"a gap drops what was stored", {{1, a}, {2, b}, {4, c}, {0, c}}, {}},
        {"a last piece without a start", {{0, r}}, {}},
        {"a new first piece starts over", {{1, c}, {1, a}, {2, b}, {0, c}}, {hello}},
        {"a whole message in between ends the one in progress", {{1, a}, {whole, r}, {2, b}, {0, c}}, {hello}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingChannel channel;
        for (const auto& [order, bytes] : k.pieces)
            channel.callbackRead(static_cast<O>(order), bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(channel.got(), k.expected);
    }
}

TEST(ZknetChannel, BytesThatAreNoRecordAreDropped)
{
    const std::string good = record(-1, "t", "xyz");
    std::string noTerminator = good;
    // 130 nonzero bytes from offset 12 leave no terminator where the decoder looks. The
    // 129-character text further down still decodes, so 129 characters is the longest text
    // accepted.
    std::memset(&noTerminator[12], 'n', 130);
    std::string sizeTooLarge = good;
    const std::uint32_t huge = 0xFFFFFFFFu;
    // A size of 0xFFFFFFFF claims far more payload than the 3 bytes present.
    std::memcpy(&sizeTooLarge[8], &huge, 4);
    // 249 bytes are one short of the header. 252 bytes hold the header and only 2 of the 3 payload
    // bytes.
    const std::vector<std::pair<const char*, std::string>> bad = {{"shorter than the header", good.substr(0, 249)},
                                                                   {"payload cut short", good.substr(0, 252)},
                                                                   {"text without terminator", noTerminator},
                                                                   {"size beyond the bytes", sizeTooLarge}};
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FVZKNetChannelInstance::decodeReceivedRecord(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                                  bytes.size()));
    }
    auto decoded = FVZKNetChannelInstance::decodeReceivedRecord(reinterpret_cast<const std::uint8_t*>(good.data()),
                                                                good.size());
    ASSERT_TRUE(decoded);
    // The token comes back signed, so -1 survives the round trip.
    EXPECT_EQ(decoded->token, -1);
    EXPECT_EQ(decoded->text, "t");
    EXPECT_EQ(std::string(decoded->payload.begin(), decoded->payload.end()), "xyz");
    // An empty payload with the longest accepted text still decodes.
    const std::string empty = record(7, std::string(129, 'e'), "");
    decoded = FVZKNetChannelInstance::decodeReceivedRecord(reinterpret_cast<const std::uint8_t*>(empty.data()),
                                                           empty.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text.size(), 129u);
}

namespace {

// One object stands in for all three delegates and writes each event as a line. The mutex guards
// the list because the events are appended from the channels' callbacks.
struct RoutingLog : FVZKNetClipboardChannelDelegate, FVZKNetFtpChannelDelegate, FVZKNetControlChannelDelegate {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    void disconnectedClipboardChannel() override { add("clipboard disconnected"); }
    void exceptionClipboardChannel(int c, int s, int e) override
    {
        add("clipboard exception " + std::to_string(c) + "/" + std::to_string(s) + "/" + std::to_string(e));
    }
    void writeRecvedClipboardData(const std::string& t, std::uint32_t n, std::int64_t k,
                                  const std::vector<std::uint8_t>& d) override
    {
        add("clipboard data " + t + " " + std::to_string(n) + " " + std::to_string(k) + " " +
            std::string(d.begin(), d.end()));
    }
    void processLeaveMember(unsigned tag, const std::string& id, int type) override
    {
        add("ftp leave " + std::to_string(tag) + " " + id + " " + std::to_string(type));
    }
    void processChannelDisconnect() override { add("ftp channel disconnect"); }
    // Only the name and size are written, which is all the expected line checks.
    void writeRecvedFile(const std::string& t, std::uint32_t n, std::int64_t, const std::vector<std::uint8_t>&) override
    {
        add("ftp file " + t + " " + std::to_string(n));
    }
    void disconnectedControlChannel() override { add("control disconnected"); }
    void exceptionControlChannel(int, int, int) override { add("control exception"); }
    void recvControlMessage(const nlohmann::json& m) override { add("control " + m.dump()); }
};

}  // namespace

TEST(ZknetChannel, RoutingChannelsHandEventsToTheirDelegates)
{
    RoutingLog log;
    ZKNetLibrary none;  // no library: these channels only route
    std::string noise;
    // The channels print to the console, which is captured here only to keep it out of the test
    // output.
    console([&] {
        FVZKNetFtpChannel ftp(none, "");
        ftp.setDelegate(&log);
        // Five kinds of leave go in, but the expected log holds three events, so two of them are
        // not passed on.
        for (auto type : {ZKNet::DISCONNECT::UNKNOWN, ZKNet::DISCONNECT::REQUEST_USER, ZKNet::DISCONNECT::FORCE_USER,
                          ZKNet::DISCONNECT::FORCE_SERVER, ZKNet::DISCONNECT::TIMEOUT})
            ftp.callbackLeaveMember(7, "peer", type);
        ftp.callbackDisconnect();  // only logged
        // No delegate method receives an exception on the ftp channel: no event is expected for
        // it.
        ftp.callbackException(ZKNet::COMMAND::READ, ZKNet::STEP::NONE, -11, nullptr, 0);
        const std::string file = record(1, "a.bin", "12345");
        // A whole binary message is decoded as a record and handed over as a file when the drain
        // runs. The text message that follows does not reach the delegate.
        ftp.callbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::BINARY, 7, 0, int(file.size()), file.data(),
                         int(file.size()));
        ftp.callbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::TEXT, 7, 0, 3, "txt", 3);  // console only
        ftp.drainReceivedData();

        FVZKNetControlChannel control(none, "");
        control.setDelegate(&log);
        const std::string json = R"({"cmd":"stop"})";
        // The control channel parses the binary body as JSON and hands over the parsed value. The
        // body on the next call is not JSON and is dropped without an event.
        control.callbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::BINARY, 7, 0, int(json.size()), json.data(),
                             int(json.size()));
        control.callbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::BINARY, 7, 0, 3, "{x:", 3);  // no JSON
        control.callbackDisconnect();

        FVZKNetClipboardChannel clipboard(none, "");
        clipboard.setDelegate(&log);
        // QoS level 4 is kept, and it selects 15 from list_fps_from_qoslevel.
        clipboard.callbackQos(7, ZKNet::QOS::LEVEL_4);
        EXPECT_EQ(clipboard.qosLevel(), 4);
        EXPECT_EQ(list_fps_from_qoslevel[clipboard.qosLevel()], 15);
        // The exception reaches the delegate as three ints: command, step and code, seen in the
        // log as 0/2/-22.
        clipboard.callbackException(ZKNet::COMMAND::JOIN, ZKNet::STEP::CONNACK, -22, nullptr, 0);
        const std::string text = record(9, "clip", "copied");
        clipboard.callbackRead(ZKNet::ORDER::WHOLE, ZKNet::MESSAGE::BINARY, 7, 0, int(text.size()), text.data(),
                               int(text.size()));
        clipboard.drainReceivedData();
        clipboard.callbackDisconnect();
        EXPECT_FALSE(clipboard.registerCallbacks());  // no client object to register with
    });
    // The expected order is the call order, because each drain inside the lambda delivers its
    // queued record before the next channel is used.
    EXPECT_EQ(log.events, (std::vector<std::string>{
                              "ftp leave 7 peer 0", "ftp leave 7 peer 2", "ftp leave 7 peer 3",
                              "ftp channel disconnect", "ftp file a.bin 5", R"(control {"cmd":"stop"})",
                              "control disconnected", "clipboard exception 0/2/-22", "clipboard data clip 6 9 copied",
                              "clipboard disconnected"}));
}
