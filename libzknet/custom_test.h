// The console test client of the library: functions that drive a ZKNetCL
// against a relay server, print what happens on standard output and read
// single-key commands from standard input. Normal() is the entry for a
// command line (zknet-console); the others are for test programs to call.
// Nothing in the library calls them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zknet_types.h"

class ZKNetCL;

namespace custom_test {

// The test's connection settings.
struct ZKNET_API configuration {
    std::string host = "127.0.0.1";  // relay host
    std::string port = "443";        // relay port
    std::string room = "zknet-test-room";
    std::string identifier = "zknet-test-user";
};

// Reads the options from argv[1] on, joins, and runs the console until "e".
// 0, or -1 when "--file" comes without its value.
ZKNET_API int Normal(int argc, char** argv);

ZKNET_API int UserErrorTest(const configuration& config);
ZKNET_API void SendVideo(const configuration& config, const std::string& file_path, int clients, int delay_ms,
                         int fps, int seconds);
ZKNET_API void test_shutdown_network(configuration& config);
ZKNET_API void test_multi_p2p();
ZKNET_API void test_send(configuration& config, std::string file_path, int delay_ms, int seconds);
ZKNET_API void test_performance(int delay_ms);
ZKNET_API void test_binsend();
ZKNET_API void test_duration_for_write();

// Console callbacks.
ZKNET_API void printlog(const char* tag, const char* file, int line, ZKNETCL_LOG_LEVEL level, const char* message,
                        void* user);
ZKNET_API void OnQOS(unsigned tag, ZKNet::QOS::LEVEL level, void* user);
ZKNET_API void OnDisconnect(void* user);
ZKNET_API void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length,
                           void* user);
ZKNET_API void OnPhaseSpaceOut(unsigned tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type, void* user);
ZKNET_API void OnPhaseSpaceIn(const _Member& member, void* user);
ZKNET_API void OnSpaceSync(const _Member* list, int count, void* user);
ZKNET_API void OnConnectionEv(ZKNet::CONNECTION::STATE state, void* user);
ZKNET_API void read_cb(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total_size,
                       char* data, int read_size, void* user);
ZKNET_API void OnRead(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total_size,
                      char* data, int read_size, void* user);

namespace h264_frame {
// Cuts an H.264 Annex B byte stream at every start code: each frame begins
// with its start code and runs to the next one.
ZKNET_API void split_frames(const char* bytes, size_t length, std::vector<std::string>& frames);
// With at least 4 bytes left: 4 for 00 00 00 01, 3 for 00 00 01, else 0;
// with fewer than 4 bytes left: 0.
ZKNET_API int is_startcode(const char* position, size_t left);
}  // namespace h264_frame

}  // namespace custom_test

// The unit-test module: its callback sets print like the console's, with
// the prefixes "[test1] " and "[test2] "; nothing registers them.
namespace unit_test {
ZKNET_API int main(int argc, char** argv);
ZKNET_API void test_join(ZKNetCL* client);
ZKNET_API void test_write(ZKNetCL* client);
ZKNET_API void test_disjoin(ZKNetCL* client);

namespace test1 {
ZKNET_API void read_cb(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total_size,
                       char* data, int read_size, void* user);
ZKNET_API void OnSpaceSync(const _Member* list, int count, void* user);
ZKNET_API void OnPhaseSpaceIn(const _Member& member, void* user);
ZKNET_API void OnPhaseSpaceOut(unsigned tag, const char* identifier_id, ZKNet::DISCONNECT::TYPE type, void* user);
ZKNET_API void OnQOS(unsigned tag, ZKNet::QOS::LEVEL level, void* user);
ZKNET_API void OnDisconnect(void* user);
ZKNET_API void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length,
                           void* user);
}  // namespace test1
namespace test2 {
ZKNET_API void read_cb(ZKNet::ORDER::TYPE order, ZKNet::MESSAGE::TYPE type, unsigned tag, char node, int total_size,
                       char* data, int read_size, void* user);
ZKNET_API void OnPhaseSpaceIn(const _Member& member, void* user);
ZKNET_API void OnException(ZKNet::COMMAND::TYPE command, ZKNet::STEP::TYPE step, int error, void* data, int length,
                           void* user);
}  // namespace test2
}  // namespace unit_test
