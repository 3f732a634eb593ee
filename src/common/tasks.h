// Tasks that outlive the request that starts them: an import after its 202
// reply, a delayed credit command, a check of reported states. Each runs on a
// thread of its own; at the service's stop StopAll asks them to stop and waits
// until every one has ended, so none is cut off in the middle of a statement.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vorla::tasks {

// Go runs fn on a thread of its own. After StopAll it starts nothing and
// returns false.
bool Go(std::function<void(std::stop_token)> fn);

// Sleep waits for d or until a stop is asked; false when stopping.
bool Sleep(std::stop_token st, std::chrono::milliseconds d);

// StopAll asks every running task to stop and waits until all have ended;
// later calls of Go start nothing. For shutdown.
void StopAll();

// Resume undoes StopAll once every task has ended: Go starts tasks again,
// with a stop signal of their own. For tests that stop the tasks and then go
// on in the same process.
void Resume();

// WaitIdle waits until no task is running, at most timeout; false when some
// still are.
bool WaitIdle(std::chrono::milliseconds timeout);

}  // namespace vorla::tasks
