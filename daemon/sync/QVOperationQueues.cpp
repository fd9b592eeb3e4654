#include "daemon/sync/QVOperationQueues.h"

namespace qv {

QVOperationQueues& QVOperationQueues::sharedManager() {
    // Lives for the process: operations may still finish on pool threads during exit.
    static auto* queues = new QVOperationQueues();
    return *queues;
}

}  // namespace qv
