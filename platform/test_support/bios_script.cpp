/*
 * Hands each call to its namesake in bios::internal and keeps no script or count here.
 */
#include "bios_script.h"

#include "bios/internal.h"

namespace dostest {

void useMachine(std::string_view name) { bios::internal::useMachine(name); }
// The by-value parameter is the caller's copy, so moving it on spares a second one.
void scriptStatusPort(std::vector<uint8_t> values) { bios::internal::scriptStatusPort(std::move(values)); }
size_t statusPortReads() { return bios::internal::statusPortReads(); }
size_t screenStores() { return bios::internal::screenStores(); }
std::vector<size_t> portReadsAtStores() { return bios::internal::portReadsAtStores(); }

}  // namespace dostest
