// zknet-console: the library's console test client on a command line.
//   zknet-console -s HOST -p PORT -r ROOM -i ID [--bin] [--fps N] [-d SIZE] ...
// Keys on standard input: Enter starts the sending thread, "s" stops the
// video sender, "d" leaves the phase space, "e" and one more key end the run.
#include "custom_test.h"

int main(int argc, char** argv) { return custom_test::Normal(argc, argv); }
