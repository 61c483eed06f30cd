// The platform configuration database: typed tokens in token spaces, served through both PCD
// interfaces. PCD_PROTOCOL reaches the default token space by token number (and every space
// through its Ex members); EFI_PCD_PROTOCOL reaches a token by token-space GUID and number. A
// NULL token-space GUID names the default token space in both.
//
// Every value lives in low memory that stays put for the whole boot, so GetPtr hands out a
// pointer the driver may keep and read. Every driver-facing member records one "pcd" record and
// can be made to fail ("pcd.<member>").
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "Firmware/BootServices.h"
#include "Protocol/Pcd.h"
#include "Trace/Context.h"

namespace sim {

enum class PcdType { U8, U16, U32, U64, Bool, Ptr };
const char *PcdTypeName(PcdType type);  // "u8", "u16", "u32", "u64", "bool", "ptr"
// A token number as every report spells it: "PCD 40 (0x28)".
std::string PcdTokenName(uint64_t token);
std::optional<PcdType> PcdTypeFromName(const std::string &name);
// Value size of a typed token (1, 2, 4, 8, 1); 0 for Ptr.
size_t PcdTypeSize(PcdType type);

// One token value as the board gives it. A token with values for several SKUs has one entry
// per SKU; the SKU 0 entry defines the token (type, maximum size) and is required.
struct PcdTokenConfig {
  std::optional<EFI_GUID> space;  // nullopt: the default token space
  uint64_t token = 0;             // nonzero
  PcdType type = PcdType::U32;
  uint64_t value = 0;             // typed tokens
  std::vector<uint8_t> bytes;     // Ptr tokens: the initial value
  uint64_t max_size = 0;          // Ptr tokens, SKU 0: room for later SetPtr calls (>= bytes.size())
  uint64_t sku = 0;
};

struct PcdConfig {
  bool pcd_protocol = true;      // PCD_PROTOCOL installed
  bool efi_pcd_protocol = true;  // EFI_PCD_PROTOCOL installed
  std::vector<PcdTokenConfig> tokens;
};

// Checks a token list for what the database cannot hold (token 0, a duplicate, a value that
// does not fit, a SKU value without its SKU 0 definition, a type clash between SKUs). Returns
// the index of the first bad entry and the reason, or nullopt.
struct PcdConfigProblem {
  size_t index;
  std::string key;  // the board key at fault ("token", "value", "bytes", "max_size", "sku", "type")
  std::string message;
};
std::optional<PcdConfigProblem> CheckPcdConfig(const std::vector<PcdTokenConfig> &tokens);

class PcdDatabase {
 public:
  // Throws std::invalid_argument when CheckPcdConfig finds a problem. Borrows the configuration,
  // which outlives the database (the machine holds it): SetSku reads the other SKUs' values there.
  PcdDatabase(Context &ctx, BootServicesModel &boot, const PcdConfig &config);
  PcdDatabase(Context &, BootServicesModel &, PcdConfig &&) = delete;
  ~PcdDatabase();
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  PCD_PROTOCOL *Protocol();
  EFI_PCD_PROTOCOL *PiProtocol();
  // Installs the configured interfaces on one new handle (a platform action).
  void Install();
  EFI_HANDLE Handle() const;

  // What the database holds, for tests and the report; nothing here is traced.
  struct TokenView {
    std::optional<EFI_GUID> space;
    uint64_t token;
    PcdType type;
    std::vector<uint8_t> bytes;  // the current value
    uint64_t max_size;           // storage size (the value size for typed tokens)
    const void *storage;         // what GetPtr answers
    unsigned sets;               // successful driver-side sets so far
  };
  std::vector<TokenView> Tokens() const;  // token spaces in board order, tokens ascending
  // A token as it is held, its value a view of its storage: valid until the next set or SKU change.
  struct TokenRef {
    const std::optional<EFI_GUID> &space;
    uint64_t token;
    PcdType type;
    std::span<const uint8_t> bytes;  // the current value
    uint64_t max_size;
    unsigned sets;
  };
  // Each token in the order of Tokens(), with nothing copied (the report walks every token a boot).
  template <typename Visit>
  void ForEachToken(Visit &&visit) const {
    VisitTokens([](void *v, const TokenRef &t) { (*static_cast<std::remove_reference_t<Visit> *>(v))(t); }, &visit);
  }
  std::optional<TokenView> Find(const EFI_GUID *space, uint64_t token) const;
  // Typed value of a token (little-endian bytes as an integer); nullopt when unknown.
  std::optional<uint64_t> Value(const EFI_GUID *space, uint64_t token) const;
  uint64_t Sku() const;
  size_t CallbackCount() const;

  struct Impl;

 private:
  void VisitTokens(void (*visit)(void *, const TokenRef &), void *context) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
