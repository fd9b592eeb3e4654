#pragma once
// The process-wide download queue (limit 3) and remove queue (limit 1).

#include "platform/OperationQueue.h"

namespace qv {

class QVOperationQueues {
  public:
    static QVOperationQueues& sharedManager();
    OperationQueue& downloadQueue() { return downloadQueue_; }
    OperationQueue& removeQueue() { return removeQueue_; }

  private:
    QVOperationQueues() : downloadQueue_(3), removeQueue_(1) {}
    OperationQueue downloadQueue_;
    OperationQueue removeQueue_;
};

}  // namespace qv
