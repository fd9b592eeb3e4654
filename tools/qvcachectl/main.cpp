// qvcachectl: the administrators' command line for the cache daemon.
#include <iostream>

#include "platform/Log.h"
#include "tools/qvcachectl/Cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = qv::ctl::run(args, std::cin, std::cout, std::cerr);
    qv::Log::flush();
    return status;
}
