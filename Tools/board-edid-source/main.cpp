// board-edid-source BOARD.toml OUT.cpp: the board EDID source of a driver image built for one
// board. The board file's [edid] record (EDID bytes, device path, attributes, size, status)
// becomes constant data in the image, so the image overrides that panel's EDID on a real
// platform exactly as the simulator's source does for the board.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Board/BoardFile.h"
#include "Board/DevicePathText.h"

namespace {

std::string ByteArray(const char *qualifiers, const char *name, const std::vector<uint8_t> &bytes) {
  std::string out = fmt::format("{} UINT8 {}[{}] = {{", qualifiers, name, bytes.empty() ? 1 : bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}0x{:02X},", i % 16 == 0 ? "\n  " : " ", bytes[i]);
  if (bytes.empty()) out += "0";
  return out + "\n};\n";
}

std::string Generate(const sim::BoardConfig &board) {
  std::ostringstream out;
  out << "// Generated from " << std::filesystem::path(board.source).filename().string() << " (board \"" << board.name
      << "\"): the board EDID source with that board's record.\n"
         "#include \"Library/BoardEdidSourceLib.h\"\n\n";
  if (!board.edid) {
    out << "EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record) {\n  (VOID)Record;\n"
           "  return EFI_UNSUPPORTED;\n}\n";
    return out.str();
  }
  const sim::EdidRecordConfig &r = *board.edid;
  std::vector<uint8_t> path;
  if (r.device_path_bytes)
    path = *r.device_path_bytes;
  else if (r.device_path)
    path = r.device_path->Bytes();
  const bool has_path = r.device_path_bytes || r.device_path;
  const uint64_t size = r.edid_size.value_or(r.edid.size());
  if (!r.edid.empty()) out << ByteArray("STATIC CONST", "mBoardEdid", r.edid) << '\n';
  // Writable: GetEdid splits off the path's first instance by marking its end node as the end
  // of the whole path for the time of the copy, then restoring it.
  if (has_path) out << ByteArray("STATIC", "mBoardEdidDevicePath", path) << '\n';
  out << "EFI_STATUS BoardGetEdidOverride(EDID_OVERRIDE_RECORD *Record) {\n";
  if (r.status >> 63) {
    out << fmt::format("  (VOID)Record;\n  return 0x{:X}ULL;\n}}\n", r.status);
    return out.str();
  }
  out << fmt::format("  Record->Attributes = 0x{:X};\n", r.attributes)
      << fmt::format("  Record->EdidSize   = 0x{:X};\n", size)
      << "  Record->Edid       = " << (r.edid.empty() ? "NULL" : "(UINT8 *)mBoardEdid") << ";\n"
      << "  Record->DevicePath = "
      << (has_path ? "(EFI_DEVICE_PATH_PROTOCOL *)mBoardEdidDevicePath" : "NULL") << ";\n"
      << fmt::format("  return 0x{:X}ULL;\n}}\n", r.status);
  return out.str();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: board-edid-source BOARD.toml OUT.cpp\n";
    return 2;
  }
  try {
    const std::string text = Generate(sim::ReadBoardFile(argv[1]));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "board-edid-source: " << argv[2] << ": cannot write the file\n";
      return 2;
    }
  } catch (const std::exception &e) {
    std::cerr << e.what() << '\n';
    return 2;
  }
  return 0;
}
