// Calls from the op log into parts of the store that are built separately.
// Each is replaced by its real implementation when that part lands; until
// then each does the least that keeps the catalogue correct, as noted.
#include "engine/repo/internal.h"
#include "engine/repo/repo.h"

namespace quorl::repo {

namespace b = quorl::base;

}  // namespace quorl::repo
