// The processor's two address spaces as the platform decodes them: I/O ports and memory-mapped
// registers. Devices claim windows whose position is asked for at each access (a bus reuses its
// last decode of an address only while no window can have moved), so a decode that
// follows a live register (PMBASE, PCIEXBAR, RCBA) moves the moment the register is written.
// An access nobody decodes floats: a read answers all ones, a write vanishes. Every access of the
// driver advances the clock by its cost and is recorded once (channel "port" or "mmio").
#pragma once
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Hardware/Timing.h"
#include "Trace/Context.h"

namespace sim {

// Where a device decodes right now; size 0 means it decodes nothing.
struct Window {
  uint64_t base = 0;
  uint64_t size = 0;
  bool Contains(uint64_t address) const { return size != 0 && address >= base && address - base < size; }
};

// A device's side of the bus. Offsets are from the window's base; width is 1, 2, 4 or 8 bytes.
// A target may decline an access inside its window (CONFIG_ADDRESS answers only dword
// accesses): the access then floats.
class BusTarget {
 public:
  virtual ~BusTarget() = default;
  virtual bool Read(uint64_t offset, unsigned width, uint64_t &value) = 0;
  virtual bool Write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

// Which entry of the timing table an access costs.
enum class AccessCost { PortIo, PciConfig, Mmio };

class Bus {
 public:
  using WindowFn = std::function<Window()>;

  Bus(Context &ctx, const TimingTable &timing);
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  static WindowFn Fixed(uint64_t base, uint64_t size);
  // Every window that moves follows registers of PCI configuration space; their owner calls
  // this on any change there, so a bus may reuse its last decode of an address until then.
  static void WindowsMayHaveMoved() { ++window_generation_; }

  void ClaimPorts(std::string name, WindowFn where, BusTarget &target,
                  AccessCost cost = AccessCost::PortIo);
  void ClaimMemory(std::string name, WindowFn where, BusTarget &target,
                   AccessCost cost = AccessCost::Mmio);

  // The processor's accesses: each costs time and is recorded ("In8".."Out32" on "port",
  // "Read8".."Write64" on "mmio") with the decoding device's name, or "none" when it floats.
  uint64_t PortRead(uint16_t port, unsigned width);
  // The same dword read, where one device is the likely answer (the PM timer that the TSC
  // calibration polls; see PmTimer for what it answers): made inline when the bus knows the port
  // decodes to that device's register as at the last read, and the device and the bounds of the
  // run say it is quiet (no fault taken, no bound met), with the same effects as PortRead, and
  // now the time the read ends at; but for a kept record: then `kept` is set, and
  // RecordQuietDwordRead must make it before anything else happens (the caller does so out of
  // line, so the unrecorded read saves no register). Otherwise false, with nothing done:
  // PortReadNoting makes the read then.
  template <class Likely>
  [[gnu::always_inline]] bool ReadDwordQuietly(uint16_t port, Likely &likely, uint64_t &value, uint64_t &now,
                                               bool &kept);
  // The kept record of the quiet dword read that ended at now, as PortRead makes it.
  [[gnu::noinline]] void RecordQuietDwordRead(uint16_t port, uint64_t value, uint64_t now);
  // PortRead, noting after it whether the next dword read of the port could be quiet for likely.
  // A bus has one likely device: naming another is a model's mistake (std::logic_error).
  template <class Likely>
  [[gnu::cold, gnu::noinline]] uint64_t PortReadNoting(uint16_t port, unsigned width, const Likely &likely) {
    if (likely_ != &likely) NoteLikely(&likely);
    const uint64_t value = PortRead(port, width);
    const LastDecode &d = last_port_;
    const bool quiet = d.HoldsAt(port) && d.claim != nullptr && d.claim->target == &likely.LikelyTarget() &&
                       Likely::DwordIsTmr(port - d.window_base) && DwordReadTalliedLast(port);
    last_port_.quiet_port = quiet ? port : kNoQuietPort;
    return value;
  }
  void PortWrite(uint16_t port, unsigned width, uint64_t value);
  // A 16-bit memory read where one device is the likely answer (the SPI controller, whose status
  // word a cycle's wait polls): made inline when the last decode holds for the address and names
  // that device, and the device, the trace and the bounds of the run say it is quiet (nothing
  // recorded, no bound met), with the same effects as MemoryRead, and now the time the read ends
  // at. Otherwise false, with nothing done.
  template <class Likely>
  [[gnu::always_inline]] bool ReadWordQuietly(uint64_t address, const Likely &likely, uint64_t &value, uint64_t &now);
  uint64_t MemoryRead(uint64_t address, unsigned width);
  void MemoryWrite(uint64_t address, unsigned width, uint64_t value);
  // The same read inline, as the processor's hook makes it: SpiFlashInit polls SSFS and reads
  // FDATA and FDOD, so the 16- and 32-bit widths each have a copy with the width known.
  [[gnu::always_inline]] uint64_t ProcessorMemoryRead(uint64_t address, unsigned width) {
    if (width == 2) return ReadMemory(address, 2);
    if (width == 4) return ReadMemory(address, 4);
    return ReadMemory(address, width);
  }
  // The same for a write: SpiFlashInit programs HSFC, FADDR and FDATA with 16- and 32-bit writes.
  [[gnu::always_inline]] void ProcessorMemoryWrite(uint64_t address, unsigned width, uint64_t value) {
    if (width == 2) return WriteMemory(address, 2, value);
    if (width == 4) return WriteMemory(address, 4, value);
    return WriteMemory(address, width, value);
  }

  // Who decodes an address now ("none" when nobody does). No time, no trace.
  std::string PortDecoder(uint16_t port) const;
  std::string MemoryDecoder(uint64_t address) const;

  // The processor's 32-bit port reads, per port in the order the ports were first read: what
  // the report tells of the timer reads without keeping the trace.
  struct DwordReads {
    uint16_t port = 0;
    size_t count = 0;
    bool floated = false;  // some read of the port floated (nobody decoded it)
  };
  const std::vector<DwordReads> &PortDwordReads() const { return dword_reads_; }

  // The processor's memory writes and 32-bit memory reads, in order, each with the sequence
  // number its record took (kept or not): what the report reads back of the driver's register
  // programming, at whatever address and whoever decoded it, without keeping the trace.
  struct MemoryAccess {
    uint64_t seq = 0;
    uint64_t address = 0;
    uint64_t value = 0;  // to the access's width; a read's as answered
    uint8_t width = 0;
    bool write = false;
  };
  const std::vector<MemoryAccess> &MemoryWritesAndDwordReads() const { return memory_accesses_; }

  const TimingTable &Timing() const { return timing_; }
  Context &Ctx() { return ctx_; }

  static uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

 private:
  struct Claim {
    std::string name;
    WindowFn where;
    BusTarget *target;
    AccessCost cost;
    Window window = {};  // where() as of the space's generation
    TraceKeptText decode = "none";  // name as its records give it: kept once, when claimed
  };
  // The last decode in a space: polling reads one register over and over, and a driver programs
  // one device's registers one after another, with nothing moving. It holds for every address
  // from `base` on for `size` bytes: the winner's whole window when no other claim's window
  // overlaps it (every address there decodes to it, with no conflict), else the one address.
  static constexpr uint64_t kNoQuietPort = ~0ull;
  struct LastDecode {
    uint64_t generation = ~0ull;
    uint64_t address = 0;  // the address decoded last
    const Claim *claim = nullptr;
    uint64_t cost_ps = 0;  // what an access there costs
    uint64_t base = 0;
    uint64_t size = 0;
    uint64_t window_base = 0;  // the claim's window: an access's offset is from here
    uint64_t windows_generation = ~0ull;  // the generation the claims' windows were asked at
    // Set by PortReadNoting: the port (`address`) where a dword read reads the likely device's
    // register, tallied on the last tally entry. Cleared when this decode or that entry changes.
    uint64_t quiet_port = kNoQuietPort;
    bool Holds(uint64_t a) const { return generation == window_generation_ && a - base < size; }
    // The timer loop reads one port: one compare of the address is cheaper than the range.
    bool HoldsAt(uint64_t a) const { return generation == window_generation_ && a == address; }
  };
  // A read through the decode as it stands for the access, whatever the device's answer does to
  // the bus: its cost taken, the value all ones where nobody answers, and the claim that did.
  struct DecodedRead {
    uint64_t value;
    const Claim *answered;  // nullptr: the bus floated
  };
  [[gnu::always_inline]] DecodedRead ReadDecoded(const LastDecode &d, uint64_t address, unsigned width) {
    const Claim *const claim = d.claim;
    ctx_.clock.Advance(d.cost_ps);
    const uint64_t ones = AllOnes(width);
    uint64_t value = ones;
    const bool claimed = claim != nullptr && claim->target->Read(address - d.window_base, width, value);
    return claimed ? DecodedRead{value & ones, claim} : DecodedRead{ones, nullptr};
  }
  // The decode of an address: the last one while it still holds, else a walk of the claims.
  const LastDecode &Decode(std::vector<Claim> &claims, LastDecode &last, uint64_t address,
                           AccessCost fallback, std::string_view space) {
    if (!last.Holds(address)) DecodeAgain(claims, last, address, fallback, space);
    return last;
  }
  void DecodeAgain(std::vector<Claim> &claims, LastDecode &last, uint64_t address, AccessCost fallback,
                   std::string_view space);
  const Claim *Find(const std::vector<Claim> &claims, uint64_t address) const;
  uint64_t CostOf(const Claim *claim, AccessCost fallback) const;
  void TallyDwordRead(uint16_t port, bool claimed) {
    // The timer loop reads one port: the entry tallied last is the one to look at first.
    if (DwordReadTalliedLast(port)) {
      ++last_dword_read_->count;
      if (!claimed) last_dword_read_->floated = true;
      return;
    }
    TallyDwordReadOfAnotherPort(port, claimed);
  }
  void TallyDwordReadOfAnotherPort(uint16_t port, bool claimed);
  void NoteLikely(const void *likely);
  bool DwordReadTalliedLast(uint16_t port) const { return last_dword_read_ != nullptr && last_dword_read_->port == port; }
  static FlaggedEvent PortReadEvent(unsigned width) {
    if (width == 0 || width > 4 || (width & (width - 1)) != 0) [[unlikely]] BadPortWidth();
    return kPortReads[std::countr_zero(width)];
  }
  [[noreturn]] static void BadPortWidth();
  static constexpr FlaggedEvent kPortReads[] = {Flagged(event::kIn8), Flagged(event::kIn16), Flagged(event::kIn32)};
  // Out of line, so the read's common path sets up no call it does not make.
  void DecodePortAgain(uint16_t port);
  void RecordPortRead(FlaggedEvent event, uint16_t port, uint64_t value, const Claim *decoder);
  // A memory read, as PortRead for ports, inline, with the decode walk and the kept record out
  // of line; WriteMemory is the same for a write.
  uint64_t ReadMemory(uint64_t address, unsigned width);
  static FlaggedEvent MemoryEvent(const FlaggedEvent (&events)[4], unsigned width) {
    if (width == 0 || width > 8 || (width & (width - 1)) != 0) [[unlikely]] BadMemoryWidth();
    return events[std::countr_zero(width)];
  }
  [[noreturn]] static void BadMemoryWidth();
  static constexpr FlaggedEvent kMemoryReads[] = {Flagged(event::kRead8), Flagged(event::kRead16), Flagged(event::kRead32),
                                                  Flagged(event::kRead64)};
  static constexpr FlaggedEvent kMemoryWrites[] = {Flagged(event::kWrite8), Flagged(event::kWrite16),
                                                   Flagged(event::kWrite32), Flagged(event::kWrite64)};
  void WriteMemory(uint64_t address, unsigned width, uint64_t value);
  void DecodeMemoryAgain(uint64_t address);
  void RecordMemoryAccess(FlaggedEvent event, uint64_t address, uint64_t value, const Claim *decoder);
  // The port or the memory space: its claims, its last decode and how its accesses are named.
  struct Space {
    std::vector<Claim> *claims;
    LastDecode *last;
    AccessCost cost;          // of an access no claim answers
    std::string_view name;    // in a decode conflict's message
    TraceFieldName where;     // the record's address field
  };
  // The decode walk of a space, out of line: the inline accesses call it when the last decode
  // does not hold.
  void DecodeAgain(Space space, uint64_t address);
  Space PortSpace() { return {&ports_, &last_port_, AccessCost::PortIo, "port", "port"}; }
  Space MemorySpace() { return {&memory_, &last_memory_, AccessCost::Mmio, "address", "address"}; }
  void Write(Space space, uint64_t address, unsigned width, uint64_t value, FlaggedEvent event);
  void RecordAccess(FlaggedEvent event, TraceFieldName where_name, uint64_t where, uint64_t value,
                    const Claim *decoder);
  // Called once the access's record is made or skipped: it took the last sequence number.
  [[gnu::always_inline]] void NoteMemoryAccess(uint64_t address, unsigned width, uint64_t value, bool write) {
    if (memory_accesses_.size() == memory_accesses_.capacity()) [[unlikely]] GrowMemoryAccesses();
    memory_accesses_.push_back({ctx_.trace.NextSeq() - 1, address, value, static_cast<uint8_t>(width), write});
  }
  [[gnu::cold, gnu::noinline]] void GrowMemoryAccesses();

  Context &ctx_;
  TimingTable timing_;
  std::vector<Claim> ports_;
  std::vector<Claim> memory_;
  std::vector<std::pair<std::string, std::string>> conflicts_seen_;
  std::vector<DwordReads> dword_reads_;
  DwordReads *last_dword_read_ = nullptr;  // the port tallied last, in dword_reads_
  const void *likely_ = nullptr;           // the likely device PortReadNoting was given
  std::vector<MemoryAccess> memory_accesses_;
  LastDecode last_port_, last_memory_;
  static inline uint64_t window_generation_ = 0;
};

template <class Likely>
[[gnu::always_inline]] inline bool Bus::ReadDwordQuietly(uint16_t port, Likely &likely, uint64_t &value, uint64_t &now,
                                                         bool &kept) {
  const LastDecode &d = last_port_;
  const uint64_t then = ctx_.clock.Now() + d.cost_ps;
  if (&likely != likely_ || d.quiet_port != port || d.generation != window_generation_ ||
      !ctx_.clock.WithinLimitAt(then) || !ctx_.trace.FirstAt(then) || !likely.DwordReadQuiet())
    return false;
  ctx_.clock.AdvanceWithinLimitTo(then);
  value = likely.ReadDwordQuietlyAt(then);
  ++last_dword_read_->count;
  kept = ctx_.trace.Wants(Flagged(event::kIn32));
  if (!kept) ctx_.trace.SkipFirstAt(then);
  now = then;
  return true;
}

template <class Likely>
[[gnu::always_inline]] inline bool Bus::ReadWordQuietly(uint64_t address, const Likely &likely, uint64_t &value,
                                                        uint64_t &now) {
  const LastDecode &d = last_memory_;
  if (!d.Holds(address) || d.claim == nullptr || d.claim->target != static_cast<const BusTarget *>(&likely)) return false;
  const uint64_t then = ctx_.clock.Now() + d.cost_ps;
  const uint64_t offset = address - d.window_base;
  if (ctx_.trace.Wants(Flagged(event::kRead16)) || !ctx_.clock.WithinLimitAt(then) || !ctx_.trace.FirstAt(then) ||
      !likely.WordReadQuietAt(offset, then))
    return false;
  ctx_.clock.AdvanceWithinLimitTo(then);
  value = likely.ReadWordQuietly(offset);
  ctx_.trace.SkipFirstAt(then);
  now = then;
  return true;
}

[[gnu::always_inline]] inline void Bus::WriteMemory(uint64_t address, unsigned width, uint64_t value) {
  const FlaggedEvent event = MemoryEvent(kMemoryWrites, width);
  value &= AllOnes(width);
  if (!last_memory_.Holds(address)) [[unlikely]] DecodeMemoryAgain(address);
  const Claim *const claim = last_memory_.claim;  // as decoded for this access
  ctx_.clock.Advance(last_memory_.cost_ps);
  const bool claimed = claim != nullptr && claim->target->Write(address - last_memory_.window_base, width, value);
  if (!ctx_.trace.Wants(event)) [[likely]]
    ctx_.trace.Skip();
  else
    RecordMemoryAccess(event, address, value, claimed ? claim : nullptr);
  NoteMemoryAccess(address, width, value, true);
}

[[gnu::always_inline]] inline uint64_t Bus::ReadMemory(uint64_t address, unsigned width) {
  const FlaggedEvent event = MemoryEvent(kMemoryReads, width);
  if (!last_memory_.Holds(address)) [[unlikely]] DecodeMemoryAgain(address);
  const auto [value, answered] = ReadDecoded(last_memory_, address, width);
  if (!ctx_.trace.Wants(event)) [[likely]]
    ctx_.trace.Skip();
  else
    RecordMemoryAccess(event, address, value, answered);
  if (width == 4) NoteMemoryAccess(address, width, value, false);
  return value;
}

}  // namespace sim
