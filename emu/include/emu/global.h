// Global memory of the emulated device: the buffers a launch may access, the checked loads and
// stores of the primitives, and traffic by buffer.
//
// Host side: buffers are registered per host thread (GlobalBuffers); a launch copies the list of
// its thread when it starts. Device side: every global load, store and cp.async source is checked
// against that list before it is performed: an access outside every buffer, or a store into a
// read-only one, is not performed and ends the launch with cudaErrorIllegalAddress (in the hardware
// memory check, emu/runtime.h, it passes: a read returns kStrayByte bytes, a store is dropped);
// a misaligned one with cudaErrorMisalignedAddress. Two blocks of one launch storing to the same bytes end it
// with cudaErrorLaunchFailure after its last block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace emu {

enum class BufferAccess : uint8_t { read_only, writable };

// Registers buffers for the launches the calling host thread makes while the object lives; the
// registrations of nested objects add up. Buffers may overlap (an access needs one buffer that
// holds all its bytes); an empty one holds no byte but names the nearest buffer in diagnostics.
class GlobalBuffers {
 public:
  GlobalBuffers() = default;
  GlobalBuffers(const GlobalBuffers&) = delete;
  GlobalBuffers& operator=(const GlobalBuffers&) = delete;
  ~GlobalBuffers();
  void add(std::string name, const void* ptr, size_t bytes, BufferAccess access);
};

// Checked global accesses of 1-16 bytes, naturally aligned (the primitives' ld_global, ldg and
// st_global). Loads count as the warp's transactions: between two rendezvous of the warp, a byte
// range counts as often as the lane that loads it most often loads it.
void global_load(const void* p, void* out, size_t bytes);
void global_store(void* p, const void* in, size_t bytes);

// Global atomics on a 4-byte word of a writable buffer (atom.global.cas.b32, .or.b32), returning
// the old word. Counted as 4 bytes written; not stores in the two-blocks-storing check, since
// atomics of several blocks on one word are the hardware's defined use.
uint32_t global_atomic_cas(uint32_t* p, uint32_t compare, uint32_t value);
uint32_t global_atomic_or(uint32_t* p, uint32_t value);
// fence.sc.sys.
void fence_system();

// Bytes moved per registered buffer name since the last reset_traffic() (emu/runtime.h), counted
// as global_load counts them; the launches' totals are emu::traffic().
struct BufferTraffic {
  uint64_t read_bytes = 0, write_bytes = 0;
};
std::map<std::string, BufferTraffic> traffic_by_buffer();

}  // namespace emu
