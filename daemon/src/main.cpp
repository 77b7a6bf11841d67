// pelmard: the Umbel propagation node daemon.
#include "daemon/src/args.hpp"
#include "daemon/src/run.hpp"

int main(int argc, char** argv) {
    return pelmard::run_main(pelmard::parse_args_or_exit(argc, argv));
}
