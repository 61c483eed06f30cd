#include "Board/DevicePathText.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "Board/Report.h"
#include "BoardText/NumberText.h"
#include "Firmware/GuidNames.h"

namespace sim {

namespace {

// Each line holds a node type followed by its subtypes. A subtype has meaning only within its
// type, which is why kPci and kAcpiDp can share the value 1.
constexpr uint8_t kHardware = 0x01, kPci = 0x01, kVendorHw = 0x04, kController = 0x05;
constexpr uint8_t kAcpi = 0x02, kAcpiDp = 0x01, kAcpiAdr = 0x03;
constexpr uint8_t kEnd = 0x7F, kEndEntire = 0xFF, kEndInstance = 0x01;
constexpr uint32_t kPnp0A03 = 0x0A0341D0;

// Returns a view into the caller's text. The cast keeps isspace defined for bytes above 0x7F,
// which are negative where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Least significant byte first, as device path nodes store it: a length of 12 becomes 0C 00.
void PutU16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetU32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string BytesText(const uint8_t *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02X}", p[i]);
  return out;
}

// "PNP0A03" -> the compressed EISA ID the firmware stores (0x0A0341D0).
std::optional<uint32_t> ParseEisaId(std::string_view s) {
  // Other lengths are left for the caller to read as a plain number; the check also keeps the
  // fixed indexes below in range.
  if (s.size() != 7) return std::nullopt;
  uint32_t compressed = 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i] < 'A' || s[i] > 'Z') return std::nullopt;
    // Five bits per letter with A as 1, the first letter highest: P, N, P are 16, 14, 16, so 16 <<
    // 10 | 14 << 5 | 16 = 0x41D0.
    compressed = compressed << 5 | uint32_t(s[i] - 0x40);
  }
  uint32_t product = 0;
  auto [p, ec] = std::from_chars(s.data() + 3, s.data() + 7, product, 16);
  // All four digits must be consumed, otherwise PNP0A0G would pass, because from_chars stops at
  // the G and still reports success.
  if (ec != std::errc() || p != s.data() + 7) return std::nullopt;
  return product << 16 | compressed;
}

std::string HidText(uint32_t hid) {
  // A compressed EISA ID has bit 15 clear and three letters A-Z.
  if (hid & 0x8000) return fmt::format("0x{:X}", hid);
  char letters[3];
  for (int i = 0; i < 3; ++i) {
    // Shifts of 10, 5 and 0 undo the packing in ParseEisaId. Five bits can also hold 0 and 27 to
    // 31, which are no letters, so such a HID prints as a number.
    unsigned c = (hid >> (10 - 5 * i)) & 0x1F;
    if (c < 1 || c > 26) return fmt::format("0x{:X}", hid);
    letters[i] = static_cast<char>(0x40 + c);
  }
  return fmt::format("{}{}{}{:04X}", letters[0], letters[1], letters[2], hid >> 16);
}

// Good for one Run per object, since pos_ only moves forward. It keeps a view, so the text must
// outlive it. The first error throws and the partly built bytes are dropped.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::vector<uint8_t> Run() {
    std::vector<uint8_t> out;
    // Blank text skips the loop and yields only the end node, 7F FF 04 00.
    if (!Trim(text_).empty()) {
      while (true) {
        ParseNode(out);
        SkipSpace();
        if (pos_ == text_.size()) break;
        char sep = text_[pos_];
        if (sep == ',') {
          // A comma adds the node 7F 01 04 00 between two instances. A slash adds no bytes,
          // because nodes simply follow one another.
          AppendNode(out, kEnd, kEndInstance, {});
        } else if (sep != '/') {
          Fail(pos_, fmt::format("expected '/' or ',' after a node, found '{}'", sep));
        }
        // Once a separator is consumed another node must follow, so a trailing '/' or ',' fails in
        // ParseNode.
        ++pos_;
      }
    }
    AppendNode(out, kEnd, kEndEntire, {});
    return out;
  }

 private:
  [[noreturn]] void Fail(size_t at, const std::string &message) const {
    throw DevicePathTextError(fmt::format("at column {}: {}", at + 1, message));
  }

  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  void AppendNode(std::vector<uint8_t> &out, uint8_t type, uint8_t subtype, const std::vector<uint8_t> &body) {
    // The length field has 16 bits and includes the header; without this check the cast below
    // would cut a larger size down.
    if (body.size() + 4 > 0xFFFF) Fail(node_start_, "the node is longer than 65535 bytes");
    out.push_back(type);
    out.push_back(subtype);
    PutU16(out, static_cast<uint16_t>(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
  }

  // Reads one whole argument as an unsigned number up to and including max; `at` is the text
  // offset to report on failure.
  uint64_t Number(std::string_view arg, size_t at, uint64_t max, std::string_view what) const {
    arg = Trim(arg);
    uint64_t v = 0;
    int base = 10;
    std::string_view digits = arg;
    // A bare "0x" stays decimal and is rejected below, because parsing stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    // On overflow from_chars still consumes all the digits, so an oversized number passes the
    // syntax test and gets the "does not fit" message.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
      Fail(at, fmt::format("{} '{}' is not a number (hex with 0x, or decimal)", what, arg));
    if (ec == std::errc::result_out_of_range || v > max)
      Fail(at, fmt::format("{} '{}' does not fit (at most 0x{:X})", what, arg, max));
    return v;
  }

  void ParseNode(std::vector<uint8_t> &out) {
    SkipSpace();
    node_start_ = pos_;
    size_t name_end = pos_;
    while (name_end < text_.size() && std::isalpha(static_cast<unsigned char>(text_[name_end]))) ++name_end;
    std::string_view name = text_.substr(pos_, name_end - pos_);
    if (name.empty()) Fail(pos_, pos_ == text_.size() ? "expected a node at the end" : "expected a node name");
    if (name_end == text_.size() || text_[name_end] != '(')
      Fail(name_end, fmt::format("expected '(' after {}", name));
    // The first ')' closes the node, so an argument cannot contain one.
    size_t close = text_.find(')', name_end);
    if (close == std::string_view::npos) Fail(name_end, fmt::format("{}( has no closing ')'", name));
    size_t args_start = name_end + 1;
    std::string_view inner = text_.substr(args_start, close - args_start);
    std::vector<std::string_view> args;
    std::vector<size_t> at;
    if (!Trim(inner).empty()) {
      size_t begin = 0;
      while (true) {
        size_t comma = inner.find(',', begin);
        // Empty pieces are kept: Pci(1,) counts as two arguments and fails in Number on the
        // second, not on the count.
        args.push_back(Trim(inner.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin)));
        at.push_back(args_start + begin);
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
      }
    }
    pos_ = close + 1;

    // Both bounds are inclusive. Each branch calls this before it indexes args and at, which have
    // one entry per argument.
    auto want = [&](size_t min, size_t max, std::string_view form) {
      if (args.size() < min || args.size() > max)
        Fail(node_start_, fmt::format("{} takes {}, got {} argument{}", name, form, args.size(),
                                      args.size() == 1 ? "" : "s"));
    };
    std::vector<uint8_t> body;
    if (name == "PciRoot") {
      want(1, 1, "(UID)");
      PutU32(body, kPnp0A03);
      PutU32(body, static_cast<uint32_t>(Number(args[0], at[0], UINT32_MAX, "UID")));
      AppendNode(out, kAcpi, kAcpiDp, body);
    } else if (name == "Acpi") {
      want(2, 2, "(HID,UID)");
      uint32_t hid;
      // The EISA form needs three capital letters first, so a seven-character number such as
      // 0x12345 falls through to Number.
      if (auto eisa = ParseEisaId(args[0]))
        hid = *eisa;
      else
        hid = static_cast<uint32_t>(Number(args[0], at[0], UINT32_MAX, "HID"));
      PutU32(body, hid);
      PutU32(body, static_cast<uint32_t>(Number(args[1], at[1], UINT32_MAX, "UID")));
      AppendNode(out, kAcpi, kAcpiDp, body);
    } else if (name == "AcpiAdr") {
      // 16000 values take 64000 bytes plus the header, which still fits the 16-bit node length.
      want(1, 16000, "(ADR[,ADR...])");
      for (size_t i = 0; i < args.size(); ++i)
        PutU32(body, static_cast<uint32_t>(Number(args[i], at[i], UINT32_MAX, "ADR")));
      AppendNode(out, kAcpi, kAcpiAdr, body);
    } else if (name == "Pci") {
      want(2, 2, "(Device,Function)");
      uint8_t device = static_cast<uint8_t>(Number(args[0], at[0], 0x1F, "Device"));
      uint8_t function = static_cast<uint8_t>(Number(args[1], at[1], 0x7, "Function"));
      // The node stores function before device, the reverse of the text: Pci(0x2,0x0) becomes 01
      // 01 06 00 00 02.
      body = {function, device};
      AppendNode(out, kHardware, kPci, body);
    } else if (name == "Ctrl") {
      want(1, 1, "(N)");
      PutU32(body, static_cast<uint32_t>(Number(args[0], at[0], UINT32_MAX, "Controller")));
      AppendNode(out, kHardware, kController, body);
    } else if (name == "VenHw") {
      want(1, 2, "(GUID[,hexdata])");
      auto guid = ParseGuidText(Trim(args[0]));
      if (!guid) Fail(at[0], fmt::format("'{}' is not a GUID (aabbccdd-eeff-gghh-iijj-kkllmmnnoopp)", args[0]));
      // The GUID goes in as its 16 bytes in memory, with any vendor data directly after it;
      // NodeText splits them at the same place.
      body.resize(sizeof(EFI_GUID));
      std::memcpy(body.data(), &*guid, sizeof(EFI_GUID));
      if (args.size() == 2) {
        auto data = ParseHexByteText(args[1]);
        if (!data) Fail(at[1], fmt::format("vendor data '{}' is not an even number of hex digits", args[1]));
        body.insert(body.end(), data->begin(), data->end());
      }
      AppendNode(out, kHardware, kVendorHw, body);
    } else if (name == "Path") {
      want(2, 3, "(Type,SubType[,hexdata])");
      uint8_t type = static_cast<uint8_t>(Number(args[0], at[0], 0xFF, "Type"));
      uint8_t subtype = static_cast<uint8_t>(Number(args[1], at[1], 0xFF, "SubType"));
      if (args.size() == 3) {
        auto data = ParseHexByteText(args[2]);
        if (!data) Fail(at[2], fmt::format("node data '{}' is not an even number of hex digits", args[2]));
        body = *data;
      }
      AppendNode(out, type, subtype, body);
    } else {
      Fail(node_start_, fmt::format("unknown node '{}' (known: PciRoot, Acpi, AcpiAdr, Pci, Ctrl, VenHw, Path)", name));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t node_start_ = 0;
};

// A node's text, added to `out` (each video output's path is shown in every report).
void AppendNodeText(std::string &out, const uint8_t *node, size_t length) {
  const auto to = std::back_inserter(out);
  uint8_t type = node[0], subtype = node[1];
  const uint8_t *body = node + 4;
  size_t body_len = length - 4;
  if (type == kAcpi && subtype == kAcpiDp && length == 12) {
    uint32_t hid = GetU32(body), uid = GetU32(body + 4);
    if (hid == kPnp0A03) Append(out, "PciRoot(", Hex(uid), ')');
    else fmt::format_to(to, FMT_COMPILE("Acpi({},0x{:X})"), HidText(hid), uid);
    return;
  }
  if (type == kAcpi && subtype == kAcpiAdr && body_len >= 4 && body_len % 4 == 0) {
    out += "AcpiAdr(";
    for (size_t i = 0; i < body_len; i += 4) Append(out, i ? "," : "", Hex(GetU32(body + i)));
    out += ")";
    return;
  }
  if (type == kHardware && subtype == kPci && length == 6) {
    Append(out, "Pci(", Hex(body[1]), ',', Hex(body[0]), ')');
    return;
  }
  if (type == kHardware && subtype == kController && length == 8) {
    Append(out, "Ctrl(", Hex(GetU32(body)), ')');
    return;
  }
  if (type == kHardware && subtype == kVendorHw && length >= 20) {
    EFI_GUID guid;
    std::memcpy(&guid, body, sizeof(guid));
    if (length == 20) fmt::format_to(to, FMT_COMPILE("VenHw({})"), GuidText(guid));
    else fmt::format_to(to, FMT_COMPILE("VenHw({},{})"), GuidText(guid), BytesText(body + 16, body_len - 16));
    return;
  }
  if (body_len == 0) fmt::format_to(to, FMT_COMPILE("Path(0x{:X},0x{:X})"), type, subtype);
  else fmt::format_to(to, FMT_COMPILE("Path(0x{:X},0x{:X},{})"), type, subtype, BytesText(body, body_len));
}

}  // namespace

std::vector<uint8_t> ParseDevicePathText(std::string_view text) { return Parser(text).Run(); }

std::string DevicePathToText(const void *bytes, size_t size) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  std::string out;
  out.reserve(64);  // a usual path's text, written node by node
  bool need_slash = false;
  size_t offset = 0;
  while (true) {
    if (p == nullptr) return "<no device path>";
    if (offset + 4 > size) {
      out += fmt::format("<no end node within {} bytes>", size);
      break;
    }
    const uint8_t *node = p + offset;
    uint8_t type = node[0], subtype = node[1];
    uint16_t length = GetU16(node + 2);
    if (type == kEnd && subtype == kEndEntire) {
      if (length != 4) out += fmt::format("<end node of length {}>", length);
      break;
    }
    if (length < 4) {
      out += fmt::format("<node at byte {} has length {}>", offset, length);
      break;
    }
    if (offset + length > size) {
      out += fmt::format("<node at byte {} runs past {} bytes>", offset, size);
      break;
    }
    if (type == kEnd && subtype == kEndInstance) {
      out += length == 4 ? "," : fmt::format(",<instance end of length {}>", length);
      need_slash = false;
    } else {
      if (need_slash) out += "/";
      AppendNodeText(out, node, length);
      need_slash = true;
    }
    offset += length;
  }
  return out;
}

std::optional<std::string> DevicePathWalkProblem(const std::vector<uint8_t> &bytes) {
  size_t offset = 0;
  while (true) {
    if (offset + 4 > bytes.size())
      return fmt::format("the path has no end-of-entire-path node within its {} bytes (node walk reaches byte {})",
                         bytes.size(), offset);
    const uint8_t *node = bytes.data() + offset;
    uint16_t length = GetU16(node + 2);
    if (node[0] == kEnd && node[1] == kEndEntire) return std::nullopt;
    if (length < 4) return std::nullopt;  // every reader stops at a node shorter than its header
    // A node that runs past the end is caught on the next pass: a length of 12 in a 10-byte path
    // moves offset to 12, and the message names byte 12.
    offset += length;
  }
}

size_t DevicePathWalkedSize(const void *path, size_t limit) {
  const auto *bytes = static_cast<const uint8_t *>(path);
  size_t offset = 0;
  while (offset + 4 <= limit) {
    const uint8_t *node = bytes + offset;
    const size_t length = GetU16(node + 2);
    // A node that is too short or passes the limit counts only as its header, which the loop
    // condition has already shown to fit. The result therefore stays within limit.
    if (length < 4 || offset + length > limit) return offset + 4;
    offset += length;
    // Tested after the step so the end node is included: PciRoot(0x0) with its end node gives 12 +
    // 4 = 16.
    if (node[0] == kEnd && node[1] == kEndEntire) return offset;
  }
  return offset;
}

}  // namespace sim
