#pragma once

#include <cstdint>

namespace varpo {

// Services whose traffic goes through the acceleration server; the number selects settings,
// log texts and the statistics record. HTTPS has none.
enum class ServiceKind : int { kImap = 1, kSmtp = 2, kPop3 = 3, kUip = 4, kNntp = 5, kHttp = 6 };

// The seven local listeners, in the order of the service buttons.
enum class ListenerId : int { kPop3, kImap, kSmtp, kHttp, kHttps, kNntp, kUip };
inline constexpr int kListenerCount = 7;

}  // namespace varpo
