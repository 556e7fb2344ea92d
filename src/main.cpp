// The server executable: the shop server, or the Hub with --hub / --hub-init.
#include "server/serve.h"

int main(int argc, char** argv) { return corvance::server::run(argc, argv); }
