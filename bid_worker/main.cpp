// The bid worker executable: no arguments, configured by the environment.
#include "bid_worker/process.hpp"

int main() { return ostrelle::bid_worker::run_worker_process(); }
