// One turn to the other tasks of the executor, like `await asyncio.sleep(0)`.
#pragma once

#include "qorv_core/task.hpp"

namespace qorv_inference::realtime_session {

qorv_core::Task<void> yield_once();

}  // namespace qorv_inference::realtime_session
