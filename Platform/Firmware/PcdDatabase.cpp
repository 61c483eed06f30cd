/*
 * Serves a firmware's configuration tokens to a driver through two protocol tables, PCD_PROTOCOL
 * and EFI_PCD_PROTOCOL, which share one set of tokens. The constructor checks the board's token
 * list, groups the tokens by GUID space, places their values in platform memory and makes itself
 * the current database. The tables' entries are plain functions without a context argument, so
 * they reach the database through g_current and pass on to the Impl member that does the work.
 * Such a member checks for a fault first, then looks up the token, records the call in the trace,
 * and after a successful set runs the callbacks registered for that token. Install must run before
 * a driver can find the tables, while the inspection methods at the end read the same tokens
 * without leaving a trace.
 */
#include "Firmware/PcdDatabase.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "Firmware/GuidNames.h"
#include "Guids.h"
#include "DriverLink/GuestCall.h"

namespace sim {

// Gives the number in decimal and in hex, so token 26 reads "PCD 26 (0x1A)".
std::string PcdTokenName(uint64_t token) { return fmt::format(FMT_COMPILE("PCD {} (0x{:X})"), token, token); }

// PcdTypeFromName compares against these names, so changing one also changes what is accepted as
// input. A value outside the enum gives "?".
const char *PcdTypeName(PcdType type) {
  switch (type) {
    case PcdType::U8: return "u8";
    case PcdType::U16: return "u16";
    case PcdType::U32: return "u32";
    case PcdType::U64: return "u64";
    case PcdType::Bool: return "bool";
    case PcdType::Ptr: return "ptr";
  }
  return "?";
}

// Tries the types one by one against PcdTypeName, which keeps the two directions in step. The
// match is exact and case-sensitive: "u16" is found, "U16" gives nullopt.
std::optional<PcdType> PcdTypeFromName(const std::string &name) {
  for (PcdType t : {PcdType::U8, PcdType::U16, PcdType::U32, PcdType::U64, PcdType::Bool, PcdType::Ptr})
    if (name == PcdTypeName(t)) return t;
  return std::nullopt;
}

// Bytes a typed token occupies in storage. Ptr gives 0 because its length belongs to the token and
// not to the type, so callers must take a Ptr token's size from max_size or from its bytes.
size_t PcdTypeSize(PcdType type) {
  switch (type) {
    case PcdType::U8: return 1;
    case PcdType::U16: return 2;
    case PcdType::U32: return 4;
    case PcdType::U64: return 8;
    case PcdType::Bool: return 1;
    case PcdType::Ptr: return 0;
  }
  return 0;
}

namespace {

// Two tokens share a space when both lack a GUID (the default space) or both have the same GUID
// bytes. The presence test comes first, so after it a missing a means that b is missing too.
bool SameSpace(const std::optional<EFI_GUID> &a, const std::optional<EFI_GUID> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(EFI_GUID)) == 0;
}

// Largest value a configuration entry of this type may hold. U64 falls to the default, where no
// uint64_t can be too large; Ptr does as well, but its value field is not range checked.
uint64_t TypeMax(PcdType type) {
  switch (type) {
    case PcdType::U8: return 0xFF;
    case PcdType::U16: return 0xFFFF;
    case PcdType::U32: return 0xFFFFFFFF;
    case PcdType::Bool: return 1;
    default: return UINT64_MAX;
  }
}

}  // namespace

// Returns the first problem found, with the entry's index and the offending key, or nullopt when
// the list is usable. The constructor and SetSku rely on what is checked here: a non-zero SKU
// entry has a SKU 0 definition of the same type, and its bytes fit that definition's storage.
std::optional<PcdConfigProblem> CheckPcdConfig(const std::vector<PcdTokenConfig> &tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const PcdTokenConfig &t = tokens[i];
    if (t.token == 0) return PcdConfigProblem{i, "token", "token number 0 is reserved: it starts a token walk"};
    if (t.type != PcdType::Ptr && t.value > TypeMax(t.type))
      return PcdConfigProblem{i, "value",
                              fmt::format("value 0x{:X} does not fit a {} token", t.value, PcdTypeName(t.type))};
    // Only the SKU 0 entry's max_size counts, since it sizes the storage. An entry for another SKU
    // is measured against that same limit further down, and its own max_size is ignored.
    if (t.type == PcdType::Ptr && t.sku == 0 && t.max_size < t.bytes.size())
      return PcdConfigProblem{i, "max_size",
                              fmt::format("max_size {} is smaller than the value ({} bytes)", t.max_size,
                                          t.bytes.size())};
    // Will point to the SKU 0 entry for the same token and space, wherever it stands in the list;
    // a SKU entry may come before its definition.
    const PcdTokenConfig *base = nullptr;
    for (size_t j = 0; j < tokens.size(); ++j) {
      const PcdTokenConfig &o = tokens[j];
      if (j == i || o.token != t.token || !SameSpace(o.space, t.space)) continue;
      // Looking only at earlier entries blames the later of two duplicates: if entries 0 and 3
      // clash, entry 0 passes and index 3 is reported.
      if (j < i && o.sku == t.sku)
        return PcdConfigProblem{i, "token", fmt::format("token 0x{:X} is defined twice for SKU {}", t.token, t.sku)};
      if (o.sku == 0) base = &o;
    }
    // An entry for another SKU only replaces a value, so it needs a definition to replace, of the
    // same type and with enough room.
    if (t.sku != 0) {
      if (base == nullptr)
        return PcdConfigProblem{i, "sku",
                                fmt::format("token 0x{:X} has a SKU {} value but no SKU 0 definition", t.token, t.sku)};
      if (base->type != t.type)
        return PcdConfigProblem{i, "type",
                                fmt::format("token 0x{:X} is {} in SKU 0 but {} here", t.token,
                                            PcdTypeName(base->type), PcdTypeName(t.type))};
      if (t.type == PcdType::Ptr && t.bytes.size() > base->max_size)
        return PcdConfigProblem{i, "bytes",
                                fmt::format("the value ({} bytes) exceeds the token's max_size {}", t.bytes.size(),
                                            base->max_size)};
    }
  }
  return std::nullopt;
}

namespace {

// One token's live state. The storage is allocated once by the constructor and not moved
// afterwards, so a pointer handed out by GetPtr keeps showing the current value after later sets.
struct Token {
  PcdType type = PcdType::U32;
  uint8_t *storage = nullptr;  // low memory, max_size bytes (at least 1)
  uint64_t max_size = 0;
  // For a Ptr token this varies between 0 and max_size; for a typed token it stays at the type's
  // width.
  uint64_t size = 0;           // current value size
  // Counts successful sets made through the protocols. The initial board value and a SKU change go
  // through StoreValue and are not counted.
  unsigned sets = 0;
};

// A token space with its tokens. The map keeps them in ascending number order, which is the order
// GetNextToken walks, and its nodes do not move, so a Token pointer from Lookup stays good.
struct Space {
  std::optional<EFI_GUID> guid;  // nullopt: the default token space
  std::map<uint64_t, Token> tokens;
};

// A registration, keyed by the space's index in Impl::spaces instead of its GUID. The index stays
// right because spaces is fixed once the constructor is done.
struct Callback {
  size_t space;
  uint64_t token;
  PCD_PROTOCOL_CALLBACK fn;
};

// Kept text: every record of a call names its interface without a copy.
constexpr TraceKeptText kPcd = "PCD_PROTOCOL";
constexpr TraceKeptText kPiPcd = "EFI_PCD_PROTOCOL";

constexpr std::string_view kPcdChannel = "pcd";
// A member's name and its fault point "pcd.<Member>", resolved while compiling.
using PcdOp = ServiceOp<kPcdChannel>;

// The database the protocol thunks talk to. The last one constructed takes the place, and the
// destructor clears it only if it still holds it.
PcdDatabase::Impl *g_current = nullptr;

// A board value into the token's storage: a Ptr token's bytes, a typed token's value as its
// little-endian bytes.
void StoreValue(Token &token, const PcdTokenConfig &value) {
  // The copy has no bounds check of its own: CheckPcdConfig has already held the bytes to the SKU
  // 0 max_size. A shorter value leaves the older bytes behind it in storage, and only size tells
  // where the value ends.
  if (value.type == PcdType::Ptr) {
    if (!value.bytes.empty()) std::memcpy(token.storage, value.bytes.data(), value.bytes.size());
    token.size = value.bytes.size();
    return;
  }
  token.size = PcdTypeSize(value.type);
  // Low byte first, so a U16 value 0x1234 is stored as 34 12. GetTyped copies the bytes straight
  // back into an integer, which gives the same number on a little-endian host.
  for (size_t i = 0; i < token.size; ++i) token.storage[i] = static_cast<uint8_t>(value.value >> (8 * i));
}

}  // namespace

// State and behaviour behind both protocols. Members take the interface name only to label records
// and diagnostics; whichever table a call comes through, it acts on the same tokens, callbacks and
// SKU.
struct PcdDatabase::Impl {
  Context &ctx;
  BootServicesModel &boot;
  // A reference and not a copy: the configuration passed to the constructor must outlive the
  // database, because SetSku reads it again.
  const std::vector<PcdTokenConfig> &board_tokens;  // every SKU's values, for SetSku
  bool pcd_protocol = false;      // which protocols Install publishes
  bool efi_pcd_protocol = false;
  std::vector<Space> spaces;  // [0] is the default token space; never grows after construction
  std::vector<Callback> callbacks;
  // 0 until SetSku picks another; once it is non-zero it no longer changes.
  uint64_t sku = 0;
  // Stays NULL until Install publishes a protocol, and for good if the configuration enables
  // neither.
  EFI_HANDLE handle = nullptr;
  PCD_PROTOCOL pcd{};
  EFI_PCD_PROTOCOL pi_pcd{};

  Impl(Context &c, BootServicesModel &b, const PcdConfig &cfg)
      : ctx(c), boot(b), board_tokens(cfg.tokens), pcd_protocol(cfg.pcd_protocol), efi_pcd_protocol(cfg.efi_pcd_protocol) {}

  // --- lookups ---

  // Index of the space a GUID names (NULL: the default space), or nullopt.
  std::optional<size_t> SpaceIndex(const EFI_GUID *guid) const {
    if (guid == nullptr) return 0;
    // Starts at 1 because spaces[0] has no GUID, and dereferencing its empty optional would be
    // undefined.
    for (size_t i = 1; i < spaces.size(); ++i)
      if (std::memcmp(&*spaces[i].guid, guid, sizeof(EFI_GUID)) == 0) return i;
    return std::nullopt;
  }

  // NULL for an unknown space as well as for an unknown token, so a non-NULL result also proves
  // that SpaceIndex finds the space. RunCallbacks and CallbackOnSet dereference that index without
  // a test on this ground.
  Token *Lookup(const EFI_GUID *guid, uint64_t token) {
    auto s = SpaceIndex(guid);
    if (!s) return nullptr;
    auto it = spaces[*s].tokens.find(token);
    return it == spaces[*s].tokens.end() ? nullptr : &it->second;
  }

  // The reverse of SpaceIndex: NULL for the default space, otherwise a pointer into spaces itself.
  // Drivers receive this pointer from GetNextTokenSpace and in callbacks, which is one reason
  // spaces must not grow later.
  const EFI_GUID *SpaceGuidPointer(size_t space) const {
    return spaces[space].guid ? &*spaces[space].guid : nullptr;
  }

  static std::string SpaceText(const EFI_GUID *guid) { return guid == nullptr ? "default" : GuidName(*guid); }
  // The same for a record: a known name is kept text, so the records the report reads in every
  // boot copy no text for it (only an unknown space's text form is made).
  static TraceValue SpaceValue(const EFI_GUID *guid) {
    if (guid == nullptr) return TraceKeptText("default");
    if (const auto name = KnownGuidName(*guid)) return TraceKeptText::Of(*name);
    return GuidText(*guid);
  }

  std::vector<TraceField> Head(TraceKeptText iface, const EFI_GUID *guid, uint64_t token) const {
    // Room for what a member adds (a size or a function, a value, a fault, the status): the
    // record is kept with the trace off too, and is built once.
    std::vector<TraceField> fields;
    fields.reserve(7);
    fields.emplace_back("interface", iface);
    fields.emplace_back("guid", SpaceValue(guid));
    fields.emplace_back("token", token);
    return fields;
  }

  // True when the call fails before its work: the PCD services went with the boot services, or
  // the fault point fired.
  bool Injected(PcdOp op, std::vector<TraceField> &fields) {
    // Tested before the fault point, so a call after the exit does not ask the fault point at all.
    // The caller then fails just as it would for an injected fault, with the record telling the
    // two apart.
    if (boot.BootServicesExited()) {
      ctx.Diagnose("pcd-after-exit", fmt::format("PCD {} called after ExitBootServices", op.name));
      fields.push_back({"after_exit", uint64_t{1}});
      return true;
    }
    if (!ctx.faults.ShouldFail(op)) return false;
    fields.push_back({"fault", std::string("injected")});
    return true;
  }

  // Calls the functions registered for this token, in registration order. It expects a token that
  // Lookup has found, since the space index is used without a test.
  void RunCallbacks(const EFI_GUID *guid, uint64_t token_number, Token &token) {
    auto s = SpaceIndex(guid);
    // Copy first: a callback may register or cancel callbacks.
    std::vector<Callback> due;
    for (const Callback &c : callbacks)
      if (c.space == *s && c.token == token_number) due.push_back(c);
    // Working from the copy means that a callback cancelled by an earlier one in this round still
    // runs, and one registered during the round waits for the next set.
    for (const Callback &c : due) {
      SpanScope span(ctx.trace, "PcdCallback", "notify");
      guest::Call(reinterpret_cast<const void *>(c.fn), [&] {
        // The callback gets the live storage and the size as it is at this moment, so if an
        // earlier callback set the token again, the later ones see the newer value.
        c.fn(SpaceGuidPointer(c.space), static_cast<UINTN>(token_number), token.storage,
             static_cast<UINTN>(token.size));
      });
    }
  }

  // --- members ---

  uint64_t GetTyped(TraceKeptText iface, PcdOp op, const EFI_GUID *guid, uint64_t number, PcdType want) {
    auto fields = Head(iface, guid, number);
    uint64_t value = 0;
    EFI_STATUS status = EFI_SUCCESS;
    if (Injected(op, fields)) {
      status = EFI_NOT_FOUND;
    } else if (Token *t = Lookup(guid, number); t == nullptr) {
      status = EFI_NOT_FOUND;
    } else if (t->type != want) {
      status = EFI_INVALID_PARAMETER;
      ctx.Diagnose("pcd-type-mismatch", fmt::format("{} {} of {} token 0x{:X} in space {}", iface.View(), op.name,
                                                    PcdTypeName(t->type), number, SpaceText(guid)));
    } else {
      // Copies only the type's width into a zeroed integer, so the upper bytes stay 0: stored
      // bytes 34 12 read as U16 give 0x1234. The thunks can therefore narrow the result without
      // losing anything.
      std::memcpy(&value, t->storage, PcdTypeSize(want));
    }
    fields.push_back({"value", value});
    fields.push_back({"status", status});
    ctx.trace.Record(kPcdChannel, op.name, std::move(fields));
    return value;
  }

  // Shared by the typed setters. The type must match the token's exactly, so a U8 set on a U32
  // token changes nothing and returns EFI_INVALID_PARAMETER.
  EFI_STATUS SetTyped(TraceKeptText iface, PcdOp op, const EFI_GUID *guid, uint64_t number, PcdType want,
                      uint64_t value) {
    auto fields = Head(iface, guid, number);
    fields.push_back({"value", value});
    EFI_STATUS status = EFI_SUCCESS;
    Token *t = nullptr;
    if (Injected(op, fields)) {
      status = EFI_NOT_FOUND;
    } else if (t = Lookup(guid, number); t == nullptr) {
      status = EFI_NOT_FOUND;
    } else if (t->type != want) {
      status = EFI_INVALID_PARAMETER;
    } else {
      std::memcpy(t->storage, &value, PcdTypeSize(want));
      t->sets++;
    }
    fields.push_back({"status", status});
    ctx.trace.Record(kPcdChannel, op.name, std::move(fields));
    // Runs after the record is made, so that the trace shows the set ahead of whatever its
    // callbacks do. Success is reached only through the branch that found the token, so t is not
    // NULL here.
    if (status == EFI_SUCCESS) RunCallbacks(guid, number, *t);
    return status;
  }

  // Returns the live storage, not a copy. The type is not checked, so a typed token gives a
  // pointer to its stored bytes; NULL means a fault or an unknown token.
  void *GetPtr(TraceKeptText iface, PcdOp op, const EFI_GUID *guid, uint64_t number) {
    auto fields = Head(iface, guid, number);
    void *ptr = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    if (Injected(op, fields)) {
      status = EFI_NOT_FOUND;
    } else if (Token *t = Lookup(guid, number); t == nullptr) {
      status = EFI_NOT_FOUND;
    } else {
      ptr = t->storage;
    }
    fields.push_back({"pointer", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr))});
    fields.push_back({"status", status});
    ctx.trace.Record(kPcdChannel, op.name, std::move(fields));
    return ptr;
  }

  // Returns the current value's size, not the capacity: a Ptr token with max_size 16 holding 4
  // bytes gives 4. A result of 0 may be an empty Ptr value or a failure, and only the recorded
  // status tells which.
  uint64_t GetSize(TraceKeptText iface, PcdOp op, const EFI_GUID *guid, uint64_t number) {
    auto fields = Head(iface, guid, number);
    uint64_t size = 0;
    EFI_STATUS status = EFI_SUCCESS;
    if (Injected(op, fields)) {
      status = EFI_NOT_FOUND;
    } else if (Token *t = Lookup(guid, number); t == nullptr) {
      status = EFI_NOT_FOUND;
    } else {
      size = t->size;
    }
    fields.push_back({"size", size});
    fields.push_back({"status", status});
    ctx.trace.Record(kPcdChannel, op.name, std::move(fields));
    return size;
  }

  // Replaces a Ptr token's value and its size. Typed tokens are refused, even when the size would
  // match.
  EFI_STATUS SetPtr(TraceKeptText iface, PcdOp op, const EFI_GUID *guid, uint64_t number, UINTN *size_io,
                    const void *buffer) {
    auto fields = Head(iface, guid, number);
    // Taken before the checks, so the record keeps the size the caller asked for even when
    // *size_io is overwritten with the maximum below.
    if (size_io != nullptr) fields.push_back({"size", static_cast<uint64_t>(*size_io)});
    EFI_STATUS status = EFI_SUCCESS;
    Token *t = nullptr;
    if (Injected(op, fields)) {
      // A NULL buffer is accepted together with size 0, which leaves the token with an empty
      // value.
      status = EFI_NOT_FOUND;
    } else if (size_io == nullptr || (buffer == nullptr && *size_io != 0)) {
      status = EFI_INVALID_PARAMETER;
    } else if (t = Lookup(guid, number); t == nullptr) {
      status = EFI_NOT_FOUND;
    } else if (t->type != PcdType::Ptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (*size_io > t->max_size) {
      // The caller learns how much the token can hold.
      *size_io = static_cast<UINTN>(t->max_size);
      status = EFI_INVALID_PARAMETER;
    } else {
      // The buffer may be the token's own storage, obtained from GetPtr, so the ranges can overlap
      // and memcpy would not do.
      if (*size_io != 0) std::memmove(t->storage, buffer, *size_io);
      t->size = *size_io;
      t->sets++;
    }
    fields.push_back({"status", status});
    ctx.trace.Record(kPcdChannel, op.name, std::move(fields));
    if (status == EFI_SUCCESS) RunCallbacks(guid, number, *t);
    return status;
  }

  // 0 gives the first token; the last token, an unknown token or an unknown space give 0 and
  // EFI_NOT_FOUND, so a walk always ends.
  EFI_STATUS GetNextToken(TraceKeptText iface, const EFI_GUID *guid, UINTN *number) {
    std::vector<TraceField> fields;
    fields.reserve(6);
    fields.emplace_back("interface", iface);
    fields.emplace_back("guid", SpaceValue(guid));
    if (number != nullptr) fields.push_back({"token", static_cast<uint64_t>(*number)});
    EFI_STATUS status = EFI_SUCCESS;
    // The injected failure also zeroes the number, so a caller that loops until it sees 0 stops
    // here too.
    if (Injected("GetNextToken", fields)) {
      status = EFI_NOT_FOUND;
      if (number != nullptr) *number = 0;
    } else if (number == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      auto s = SpaceIndex(guid);
      status = EFI_NOT_FOUND;
      // Stays 0 unless a following token is found. With tokens 5 and 9, 0 gives 5, 5 gives 9, and
      // 9 gives 0 with EFI_NOT_FOUND.
      UINTN next = 0;
      if (s) {
        const auto &tokens = spaces[*s].tokens;
        // Zero can serve as the starting mark because CheckPcdConfig refuses a token with that
        // number.
        if (*number == 0) {
          if (!tokens.empty()) {
            next = static_cast<UINTN>(tokens.begin()->first);
            status = EFI_SUCCESS;
          }
        } else if (auto it = tokens.find(*number); it != tokens.end()) {
          if (++it != tokens.end()) {
            next = static_cast<UINTN>(it->first);
            status = EFI_SUCCESS;
          }
        }
      }
      *number = next;
    }
    if (number != nullptr) fields.push_back({"next", static_cast<uint64_t>(*number)});
    fields.push_back({"status", status});
    ctx.trace.Record("pcd", "GetNextToken", std::move(fields));
    return status;
  }

  // NULL gives the first GUID-named space; the last or an unknown one gives NULL and EFI_NOT_FOUND.
  EFI_STATUS GetNextTokenSpace(TraceKeptText iface, const EFI_GUID **guid) {
    std::vector<TraceField> fields = {{"interface", iface}};
    if (guid != nullptr) fields.push_back({"guid", *guid == nullptr ? std::string("NULL") : GuidName(**guid)});
    EFI_STATUS status = EFI_SUCCESS;
    if (Injected("GetNextTokenSpace", fields)) {
      status = EFI_NOT_FOUND;
      if (guid != nullptr) *guid = nullptr;
    } else if (guid == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else {
      // NULL stands for the default space at index 0, so the step to the next index lands on the
      // first named space. An unknown GUID leaves from empty and ends the walk.
      std::optional<size_t> from = *guid == nullptr ? std::optional<size_t>(0) : SpaceIndex(*guid);
      if (from && *guid != nullptr && *from == 0) from.reset();  // not a GUID-named space
      if (from && *from + 1 < spaces.size()) {
        *guid = SpaceGuidPointer(*from + 1);
      } else {
        *guid = nullptr;
        status = EFI_NOT_FOUND;
      }
    }
    if (guid != nullptr) fields.push_back({"next", *guid == nullptr ? std::string("NULL") : GuidName(**guid)});
    fields.push_back({"status", status});
    ctx.trace.Record("pcd", "GetNextTokenSpace", std::move(fields));
    return status;
  }

  // Registers a function to run after successful sets of one token; the token must already exist.
  // An injected failure reports EFI_OUT_OF_RESOURCES here, unlike the other members.
  EFI_STATUS CallbackOnSet(TraceKeptText iface, const EFI_GUID *guid, uint64_t number, PCD_PROTOCOL_CALLBACK fn) {
    auto fields = Head(iface, guid, number);
    fields.push_back({"function", static_cast<uint64_t>(fn != nullptr)});  // a code address would differ run to run
    EFI_STATUS status = EFI_SUCCESS;
    if (Injected("CallbackOnSet", fields)) {
      status = EFI_OUT_OF_RESOURCES;
    } else if (fn == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (Lookup(guid, number) == nullptr) {
      status = EFI_NOT_FOUND;
    } else {
      const size_t s = *SpaceIndex(guid);
      bool known = false;
      // Registering the same function twice for a token succeeds but keeps a single entry, so it
      // runs once per set and one CancelCallback removes it.
      for (const Callback &c : callbacks) known |= c.space == s && c.token == number && c.fn == fn;
      if (!known) callbacks.push_back({s, number, fn});
    }
    fields.push_back({"status", status});
    ctx.trace.Record("pcd", "CallbackOnSet", std::move(fields));
    return status;
  }

  // Removes the entry whose space, token and function all match. An unknown space and a function
  // that was not registered both leave the initial EFI_NOT_FOUND in place.
  EFI_STATUS CancelCallback(TraceKeptText iface, const EFI_GUID *guid, uint64_t number, PCD_PROTOCOL_CALLBACK fn) {
    auto fields = Head(iface, guid, number);
    fields.push_back({"function", static_cast<uint64_t>(fn != nullptr)});  // a code address would differ run to run
    EFI_STATUS status = EFI_NOT_FOUND;
    if (Injected("CancelCallback", fields)) {
      status = EFI_NOT_FOUND;
    } else if (fn == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (auto s = SpaceIndex(guid); s) {
      for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
        if (it->space == *s && it->token == number && it->fn == fn) {
          callbacks.erase(it);
          status = EFI_SUCCESS;
          // The erase has invalidated the iterator, so the loop must end here; CallbackOnSet keeps
          // entries unique, so there is no second match to look for.
          break;
        }
    }
    fields.push_back({"status", status});
    ctx.trace.Record("pcd", "CancelCallback", std::move(fields));
    return status;
  }

  // The SKU is chosen once; tokens with a value for it take that value.
  void SetSku(TraceKeptText iface, uint64_t id) {
    std::vector<TraceField> fields = {{"interface", iface}, {"sku", id}};
    EFI_STATUS status = EFI_SUCCESS;
    // SKU 0 is the base definition and needs no entry; another id exists only if at least one
    // board token has a value for it.
    bool known = id == 0;
    for (const PcdTokenConfig &t : board_tokens) known |= t.sku == id;
    if (Injected("SetSku", fields)) {
      status = EFI_NOT_FOUND;
    } else if (id == sku) {
      // Already the current SKU.
    } else if (sku != 0) {
      status = EFI_ACCESS_DENIED;
      ctx.Diagnose("pcd-sku-set-twice", fmt::format("{} SetSku({}) after SKU {} was chosen", iface.View(), id, sku));
    } else if (!known) {
      status = EFI_NOT_FOUND;
      ctx.Diagnose("pcd-unknown-sku", fmt::format("{} SetSku({}): the platform has no such SKU", iface.View(), id));
    } else {
      // Overwrites the current values, including any a driver has set before, without running
      // callbacks. Tokens with no entry for this SKU keep what they hold. The Lookup result is
      // dereferenced untested because CheckPcdConfig requires a SKU 0 definition, from which the
      // constructor made the token.
      sku = id;
      for (const PcdTokenConfig &t : board_tokens)
        if (t.sku == id) StoreValue(*Lookup(t.space ? &*t.space : nullptr, t.token), t);
    }
    fields.push_back({"status", status});
    ctx.trace.Record("pcd", "SetSku", std::move(fields));
  }
};

// --- EFIAPI thunks -----------------------------------------------------------------------------

namespace {

// Turns a call through a protocol table after its database is gone into an exception instead of a
// NULL dereference.
PcdDatabase::Impl &Cur() {
  if (g_current == nullptr) throw std::logic_error("PCD protocol called with no PCD database");
  return *g_current;
}

// PCD_PROTOCOL, default token space by number.
VOID EFIAPI PcdSetSku(UINTN SkuId) { Cur().SetSku(kPcd, SkuId); }
// The thunks below differ only in interface name, operation name, space and type. The plain
// members pass NULL for the default space, while the Ex members pass the caller's GUID, where NULL
// also selects the default space.
UINT8 EFIAPI PcdGet8(UINTN T) { return static_cast<UINT8>(Cur().GetTyped(kPcd, "Get8", nullptr, T, PcdType::U8)); }
UINT16 EFIAPI PcdGet16(UINTN T) { return static_cast<UINT16>(Cur().GetTyped(kPcd, "Get16", nullptr, T, PcdType::U16)); }
UINT32 EFIAPI PcdGet32(UINTN T) { return static_cast<UINT32>(Cur().GetTyped(kPcd, "Get32", nullptr, T, PcdType::U32)); }
UINT64 EFIAPI PcdGet64(UINTN T) { return Cur().GetTyped(kPcd, "Get64", nullptr, T, PcdType::U64); }
VOID *EFIAPI PcdGetPtr(UINTN T) { return Cur().GetPtr(kPcd, "GetPtr", nullptr, T); }
BOOLEAN EFIAPI PcdGetBool(UINTN T) { return static_cast<BOOLEAN>(Cur().GetTyped(kPcd, "GetBool", nullptr, T, PcdType::Bool)); }
UINTN EFIAPI PcdGetSize(UINTN T) { return Cur().GetSize(kPcd, "GetSize", nullptr, T); }
UINT8 EFIAPI PcdGet8Ex(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT8>(Cur().GetTyped(kPcd, "Get8Ex", G, T, PcdType::U8)); }
UINT16 EFIAPI PcdGet16Ex(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT16>(Cur().GetTyped(kPcd, "Get16Ex", G, T, PcdType::U16)); }
UINT32 EFIAPI PcdGet32Ex(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT32>(Cur().GetTyped(kPcd, "Get32Ex", G, T, PcdType::U32)); }
UINT64 EFIAPI PcdGet64Ex(CONST EFI_GUID *G, UINTN T) { return Cur().GetTyped(kPcd, "Get64Ex", G, T, PcdType::U64); }
VOID *EFIAPI PcdGetPtrEx(CONST EFI_GUID *G, UINTN T) { return Cur().GetPtr(kPcd, "GetPtrEx", G, T); }
BOOLEAN EFIAPI PcdGetBoolEx(CONST EFI_GUID *G, UINTN T) { return static_cast<BOOLEAN>(Cur().GetTyped(kPcd, "GetBoolEx", G, T, PcdType::Bool)); }
UINTN EFIAPI PcdGetSizeEx(CONST EFI_GUID *G, UINTN T) { return Cur().GetSize(kPcd, "GetSizeEx", G, T); }
EFI_STATUS EFIAPI PcdSet8(UINTN T, UINT8 V) { return Cur().SetTyped(kPcd, "Set8", nullptr, T, PcdType::U8, V); }
EFI_STATUS EFIAPI PcdSet16(UINTN T, UINT16 V) { return Cur().SetTyped(kPcd, "Set16", nullptr, T, PcdType::U16, V); }
EFI_STATUS EFIAPI PcdSet32(UINTN T, UINT32 V) { return Cur().SetTyped(kPcd, "Set32", nullptr, T, PcdType::U32, V); }
EFI_STATUS EFIAPI PcdSet64(UINTN T, UINT64 V) { return Cur().SetTyped(kPcd, "Set64", nullptr, T, PcdType::U64, V); }
EFI_STATUS EFIAPI PcdSetPtr(UINTN T, UINTN *S, VOID *B) { return Cur().SetPtr(kPcd, "SetPtr", nullptr, T, S, B); }
EFI_STATUS EFIAPI PcdSetBool(UINTN T, BOOLEAN V) { return Cur().SetTyped(kPcd, "SetBool", nullptr, T, PcdType::Bool, V); }
EFI_STATUS EFIAPI PcdSet8Ex(CONST EFI_GUID *G, UINTN T, UINT8 V) { return Cur().SetTyped(kPcd, "Set8Ex", G, T, PcdType::U8, V); }
EFI_STATUS EFIAPI PcdSet16Ex(CONST EFI_GUID *G, UINTN T, UINT16 V) { return Cur().SetTyped(kPcd, "Set16Ex", G, T, PcdType::U16, V); }
EFI_STATUS EFIAPI PcdSet32Ex(CONST EFI_GUID *G, UINTN T, UINT32 V) { return Cur().SetTyped(kPcd, "Set32Ex", G, T, PcdType::U32, V); }
EFI_STATUS EFIAPI PcdSet64Ex(CONST EFI_GUID *G, UINTN T, UINT64 V) { return Cur().SetTyped(kPcd, "Set64Ex", G, T, PcdType::U64, V); }
EFI_STATUS EFIAPI PcdSetPtrEx(CONST EFI_GUID *G, UINTN T, UINTN *S, VOID *B) { return Cur().SetPtr(kPcd, "SetPtrEx", G, T, S, B); }
EFI_STATUS EFIAPI PcdSetBoolEx(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Cur().SetTyped(kPcd, "SetBoolEx", G, T, PcdType::Bool, V); }
EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) { return Cur().CallbackOnSet(kPcd, G, T, F); }
EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) { return Cur().CancelCallback(kPcd, G, T, F); }
EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID *G, UINTN *T) { return Cur().GetNextToken(kPcd, G, T); }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID **G) { return Cur().GetNextTokenSpace(kPcd, G); }

// EFI_PCD_PROTOCOL, by token space.
VOID EFIAPI PiSetSku(UINTN SkuId) { Cur().SetSku(kPiPcd, SkuId); }
// These use the same operation names as the plain PCD_PROTOCOL members, so both interfaces share a
// fault point such as "pcd.Get8"; the record's interface field tells which one was called.
UINT8 EFIAPI PiGet8(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT8>(Cur().GetTyped(kPiPcd, "Get8", G, T, PcdType::U8)); }
UINT16 EFIAPI PiGet16(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT16>(Cur().GetTyped(kPiPcd, "Get16", G, T, PcdType::U16)); }
UINT32 EFIAPI PiGet32(CONST EFI_GUID *G, UINTN T) { return static_cast<UINT32>(Cur().GetTyped(kPiPcd, "Get32", G, T, PcdType::U32)); }
UINT64 EFIAPI PiGet64(CONST EFI_GUID *G, UINTN T) { return Cur().GetTyped(kPiPcd, "Get64", G, T, PcdType::U64); }
VOID *EFIAPI PiGetPtr(CONST EFI_GUID *G, UINTN T) { return Cur().GetPtr(kPiPcd, "GetPtr", G, T); }
BOOLEAN EFIAPI PiGetBool(CONST EFI_GUID *G, UINTN T) { return static_cast<BOOLEAN>(Cur().GetTyped(kPiPcd, "GetBool", G, T, PcdType::Bool)); }
UINTN EFIAPI PiGetSize(CONST EFI_GUID *G, UINTN T) { return Cur().GetSize(kPiPcd, "GetSize", G, T); }
EFI_STATUS EFIAPI PiSet8(CONST EFI_GUID *G, UINTN T, UINT8 V) { return Cur().SetTyped(kPiPcd, "Set8", G, T, PcdType::U8, V); }
EFI_STATUS EFIAPI PiSet16(CONST EFI_GUID *G, UINTN T, UINT16 V) { return Cur().SetTyped(kPiPcd, "Set16", G, T, PcdType::U16, V); }
EFI_STATUS EFIAPI PiSet32(CONST EFI_GUID *G, UINTN T, UINT32 V) { return Cur().SetTyped(kPiPcd, "Set32", G, T, PcdType::U32, V); }
EFI_STATUS EFIAPI PiSet64(CONST EFI_GUID *G, UINTN T, UINT64 V) { return Cur().SetTyped(kPiPcd, "Set64", G, T, PcdType::U64, V); }
EFI_STATUS EFIAPI PiSetPtr(CONST EFI_GUID *G, UINTN T, UINTN *S, VOID *B) { return Cur().SetPtr(kPiPcd, "SetPtr", G, T, S, B); }
EFI_STATUS EFIAPI PiSetBool(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Cur().SetTyped(kPiPcd, "SetBool", G, T, PcdType::Bool, V); }
EFI_STATUS EFIAPI PiCallbackOnSet(CONST EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) { return Cur().CallbackOnSet(kPiPcd, G, T, F); }
EFI_STATUS EFIAPI PiCancelCallback(CONST EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) { return Cur().CancelCallback(kPiPcd, G, T, F); }
EFI_STATUS EFIAPI PiGetNextToken(CONST EFI_GUID *G, UINTN *T) { return Cur().GetNextToken(kPiPcd, G, T); }
EFI_STATUS EFIAPI PiGetNextTokenSpace(CONST EFI_GUID **G) { return Cur().GetNextTokenSpace(kPiPcd, G); }

}  // namespace

// --- PcdDatabase -------------------------------------------------------------------------------

PcdDatabase::PcdDatabase(Context &ctx, BootServicesModel &boot, const PcdConfig &config)
    : impl_(std::make_unique<Impl>(ctx, boot, config)) {
  // Comes before any platform memory is allocated and before g_current changes, so a rejected
  // configuration leaves both untouched.
  if (auto problem = CheckPcdConfig(config.tokens))
    throw std::invalid_argument(fmt::format("PCD entry {}: {}: {}", problem->index, problem->key, problem->message));
  Impl &d = *impl_;
  d.spaces.reserve(config.tokens.size() + 1);  // at most one space per token, and the default
  d.spaces.push_back(Space{});
  for (const PcdTokenConfig &t : config.tokens) {
    if (!t.space) continue;
    bool seen = false;
    for (size_t i = 1; i < d.spaces.size(); ++i)
      seen |= std::memcmp(&*d.spaces[i].guid, &*t.space, sizeof(EFI_GUID)) == 0;
    // Spaces are added in order of first appearance in the configuration, which fixes the order
    // GetNextTokenSpace reports. Entry 0, pushed above, must stay the default space.
    if (!seen) d.spaces.push_back(Space{t.space, {}});
  }
  for (const PcdTokenConfig &t : config.tokens) {
    // Only SKU 0 entries create tokens. The others are replacement values that SetSku applies
    // later.
    if (t.sku != 0) continue;
    Token tok;
    tok.type = t.type;
    tok.max_size = t.type == PcdType::Ptr ? t.max_size : PcdTypeSize(t.type);
    // At least one byte is requested, so a Ptr token with max_size 0 still has storage to point
    // to.
    tok.storage = static_cast<uint8_t *>(boot.PlatformAllocate(std::max<uint64_t>(tok.max_size, 1)));
    // Clears the whole capacity, so that the bytes past a short Ptr value read zero at first: with
    // max_size 16 and a 4-byte value, bytes 4 to 15 are 0.
    std::memset(tok.storage, 0, std::max<uint64_t>(tok.max_size, 1));
    // The SKU 0 value; SetSku reads another SKU's from the board.
    StoreValue(tok, t);
    // The loop above has added every space the configuration names, so the index is present.
    const size_t s = *d.SpaceIndex(t.space ? &*t.space : nullptr);
    d.spaces[s].tokens.emplace(t.token, tok);
  }

  // Filled by position, so the order must match the structure's members. Neighbours such as
  // PcdCallbackOnSet and PcdCancelCallback have the same signature, and swapping them would still
  // compile.
  d.pcd = PCD_PROTOCOL{PcdSetSku,     PcdGet8,       PcdGet16,     PcdGet32,       PcdGet64,
                       PcdGetPtr,     PcdGetBool,    PcdGetSize,   PcdGet8Ex,      PcdGet16Ex,
                       PcdGet32Ex,    PcdGet64Ex,    PcdGetPtrEx,  PcdGetBoolEx,   PcdGetSizeEx,
                       PcdSet8,       PcdSet16,      PcdSet32,     PcdSet64,       PcdSetPtr,
                       PcdSetBool,    PcdSet8Ex,     PcdSet16Ex,   PcdSet32Ex,     PcdSet64Ex,
                       PcdSetPtrEx,   PcdSetBoolEx,  PcdCallbackOnSet, PcdCancelCallback, PcdGetNextToken,
                       PcdGetNextTokenSpace};
  // The same positional rule applies to this table, whose members take the GUID in every get and
  // set and which has no Ex variants.
  d.pi_pcd = EFI_PCD_PROTOCOL{PiSetSku, PiGet8,  PiGet16,  PiGet32,  PiGet64,  PiGetPtr,
                              PiGetBool, PiGetSize, PiSet8, PiSet16, PiSet32, PiSet64,
                              PiSetPtr, PiSetBool, PiCallbackOnSet, PiCancelCallback, PiGetNextToken,
                              PiGetNextTokenSpace};
  // Last, so the thunks cannot reach a database that is still being filled.
  g_current = impl_.get();
}

PcdDatabase::~PcdDatabase() {
  // If a newer database has taken over, it must stay current when this one goes away.
  if (g_current == impl_.get()) g_current = nullptr;
}

// The table lives inside Impl, so the pointer is good only as long as this database.
PCD_PROTOCOL *PcdDatabase::Protocol() { return &impl_->pcd; }
EFI_PCD_PROTOCOL *PcdDatabase::PiProtocol() { return &impl_->pi_pcd; }
EFI_HANDLE PcdDatabase::Handle() const { return impl_->handle; }

// Publishes the tables the configuration asks for. Both calls are given the same handle field, and
// the tables must stay in place afterwards because their addresses are what is registered.
void PcdDatabase::Install() {
  Impl &d = *impl_;
  if (d.pcd_protocol) d.boot.PlatformInstallProtocol(&d.handle, &gPcdProtocolGuid, &d.pcd);
  if (d.efi_pcd_protocol) d.boot.PlatformInstallProtocol(&d.handle, &gEfiPcdProtocolGuid, &d.pi_pcd);
}

// A snapshot in walk order: the default space first, then the named ones, ascending by number
// within a space. The value bytes are copied, while the storage pointer in the view still refers
// to the live token.
std::vector<PcdDatabase::TokenView> PcdDatabase::Tokens() const {
  std::vector<TokenView> out;
  size_t count = 0;
  for (const Space &s : impl_->spaces) count += s.tokens.size();
  out.reserve(count);
  for (const Space &s : impl_->spaces)
    for (const auto &[number, t] : s.tokens)
      out.push_back(TokenView{s.guid, number, t.type, std::vector<uint8_t>(t.storage, t.storage + t.size),
                              t.max_size, t.storage, t.sets});
  return out;
}

// The same order as Tokens, but without building a list or copying values; context is handed to
// visit unchanged. The bytes are described by the live storage pointer and current size, so a
// later set can change them.
void PcdDatabase::VisitTokens(void (*visit)(void *, const TokenRef &), void *context) const {
  for (const Space &s : impl_->spaces)
    for (const auto &[number, t] : s.tokens)
      visit(context, TokenRef{s.guid, number, t.type, {t.storage, t.size}, t.max_size, t.sets});
}

// Goes straight to Lookup instead of through a protocol member, so it makes no trace record,
// triggers no injected fault and still works after ExitBootServices.
std::optional<PcdDatabase::TokenView> PcdDatabase::Find(const EFI_GUID *space, uint64_t token) const {
  const Token *t = impl_->Lookup(space, token);
  if (t == nullptr) return std::nullopt;
  std::optional<EFI_GUID> guid;
  if (space != nullptr) guid = *space;
  return TokenView{guid, token, t->type, std::vector<uint8_t>(t->storage, t->storage + t->size), t->max_size,
                   t->storage, t->sets};
}

// Reads up to the first 8 bytes as a little-endian number, whatever the token's type. A Ptr value
// 01 02 03 gives 0x030201 and an empty one gives 0; nullopt is kept for a token that does not
// exist.
std::optional<uint64_t> PcdDatabase::Value(const EFI_GUID *space, uint64_t token) const {
  const Token *t = impl_->Lookup(space, token);
  if (t == nullptr) return std::nullopt;
  uint64_t value = 0;
  std::memcpy(&value, t->storage, std::min<uint64_t>(t->size, 8));
  return value;
}

uint64_t PcdDatabase::Sku() const { return impl_->sku; }
size_t PcdDatabase::CallbackCount() const { return impl_->callbacks.size(); }

}  // namespace sim
