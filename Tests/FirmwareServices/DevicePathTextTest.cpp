// The simulator's UEFI text forms of device paths: exact bytes of each node form, printing back,
// and the messages for text that cannot be read.
#include <gtest/gtest.h>

#include "Board/DevicePathText.h"
#include "PathBytes.h"

namespace {

using sim::DevicePathToText;
using sim::ParseDevicePathText;
using test::Bytes;
using test::Cat;
using test::End;
using test::EndInstance;
using test::Node;

// Checks the conversion between device path text and bytes in both directions. Each accepted form
// is parsed, compared byte for byte, and then printed from the parsed bytes, so one table row
// covers both ways. Malformed bytes must print a description of the fault instead of failing,
// while unreadable text must throw an error that gives a column and a reason. The last test covers
// the separate check that reports a path only when reading it would run past the bytes given.
struct FormCase {
  const char *text;   // as written
  Bytes bytes;        // without the final end node
  const char *shown;  // as printed back (nullptr: same as written)
};

TEST(DevicePathText, NodeFormsParseAndPrint) {
  // Numbers are stored little-endian, and Pci stores the function before the device, so
  // Pci(0x2,0x1) becomes 01 02. PNP0A03 becomes D0 41 03 0A, where D0 41 stands for PNP. The low
  // half of 0x1234D678 is not 0x41D0, so that ID prints as a plain number. Input may use decimal
  // and spaces, but printing gives hex without spaces.
  const FormCase cases[] = {
      {"PciRoot(0x0)", Node(0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}), nullptr},
      {"Acpi(PNP0A03,0x1)", Node(0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}), "PciRoot(0x1)"},
      {"Acpi(PNP0C09,0x0)", Node(0x02, 0x01, {0xD0, 0x41, 0x09, 0x0C, 0, 0, 0, 0}), nullptr},
      {"Acpi(0x1234D678,7)", Node(0x02, 0x01, {0x78, 0xD6, 0x34, 0x12, 7, 0, 0, 0}), "Acpi(0x1234D678,0x7)"},
      {"AcpiAdr(0x80010100)", Node(0x02, 0x03, {0x00, 0x01, 0x01, 0x80}), nullptr},
      {"AcpiAdr(0x80010100,0x80010200)", Node(0x02, 0x03, {0x00, 0x01, 0x01, 0x80, 0x00, 0x02, 0x01, 0x80}), nullptr},
      {"Pci(0x2,0x1)", Node(0x01, 0x01, {0x01, 0x02}), nullptr},
      {"Ctrl(0x3)", Node(0x01, 0x05, {3, 0, 0, 0}), nullptr},
      {"VenHw(48ECB431-FB72-45C0-A922-F458FE040BD5)",
       Node(0x01, 0x04, {0x31, 0xB4, 0xEC, 0x48, 0x72, 0xFB, 0xC0, 0x45, 0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5}),
       nullptr},
      {"VenHw(48ECB431-FB72-45C0-A922-F458FE040BD5,0102AB)",
       Node(0x01, 0x04, {0x31, 0xB4, 0xEC, 0x48, 0x72, 0xFB, 0xC0, 0x45, 0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5, 1, 2, 0xAB}),
       nullptr},
      {"Path(0x3,0x12,0A0B)", Node(0x03, 0x12, {0x0A, 0x0B}), nullptr},
      {"Path(0x4,0x1)", Node(0x04, 0x01), nullptr},
      // A known type with an unexpected length prints in the generic form.
      {"Path(0x1,0x1,010203)", Node(0x01, 0x01, {1, 2, 3}), nullptr},
      {"PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
       Cat({Node(0x02, 0x01, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}), Node(0x01, 0x01, {0, 2}), Node(0x02, 0x03, {0, 1, 1, 0x80})}),
       nullptr},
      {"Ctrl(0x1),Ctrl(0x2)", Cat({Node(0x01, 0x05, {1, 0, 0, 0}), EndInstance(), Node(0x01, 0x05, {2, 0, 0, 0})}), nullptr},
      {" Pci( 2 , 0 ) / Ctrl(10) ", Cat({Node(0x01, 0x01, {0, 2}), Node(0x01, 0x05, {10, 0, 0, 0})}), "Pci(0x2,0x0)/Ctrl(0xA)"},
      {"", {}, nullptr},
  };
  for (const auto &c : cases) {
    // The parser adds the final end node itself, so empty text gives a path of just that node.
    Bytes expected = Cat({c.bytes, End()});
    Bytes parsed = ParseDevicePathText(c.text);
    EXPECT_EQ(parsed, expected) << c.text;
    EXPECT_EQ(DevicePathToText(parsed.data(), parsed.size()), c.shown ? c.shown : c.text) << c.text;
  }
}

// Good nodes ahead of the fault are still printed, so Ctrl(0x1) stands before the message. In the
// last row the header claims 8 bytes but only 6 exist, and the printer must notice this before it
// reads the data.
TEST(DevicePathText, MalformedBinaryPrintsWhatIsWrong) {
  struct Case {
    Bytes bytes;
    const char *shown;
  } cases[] = {
      {Cat({Node(0x01, 0x05, {1, 0, 0, 0}), End(5)}), "Ctrl(0x1)<end node of length 5>"},
      {Cat({Node(0x01, 0x05, {}, 3), End()}), "<node at byte 0 has length 3>"},
      {Node(0x01, 0x05, {1, 0, 0, 0}), "Ctrl(0x1)<no end node within 8 bytes>"},
      {Node(0x01, 0x05, {1, 0}, 8), "<node at byte 0 runs past 6 bytes>"},
  };
  for (const auto &c : cases) EXPECT_EQ(DevicePathToText(c.bytes.data(), c.bytes.size()), c.shown);
  EXPECT_EQ(DevicePathToText(nullptr, 0), "<no device path>");
}

// Columns count from 1. A wrong number of arguments is reported at the node name, a bad value at
// the value itself, and a missing bracket at the one left open. Where text ends too early the
// column is one past the end: "PciRoot(0x0)/" has 13 characters, so the error is at 14.
TEST(DevicePathText, ErrorsSayWhereAndWhat) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"Pci(0x2)", "at column 1: Pci takes (Device,Function), got 1 argument"},
      {"Pci(0x20,0x0)", "at column 5: Device '0x20' does not fit (at most 0x1F)"},
      {"PciRoot(zero)", "at column 9: UID 'zero' is not a number (hex with 0x, or decimal)"},
      {"Usb(1,2)", "at column 1: unknown node 'Usb' (known: PciRoot, Acpi, AcpiAdr, Pci, Ctrl, VenHw, Path)"},
      {"PciRoot(0x0", "at column 8: PciRoot( has no closing ')'"},
      {"PciRoot(0x0)/", "at column 14: expected a node at the end"},
      {"PciRoot(0x0) Pci(0x2,0x0)", "at column 14: expected '/' or ',' after a node, found 'P'"},
      {"Ctrl", "at column 5: expected '(' after Ctrl"},
      {"VenHw(1234)", "at column 7: '1234' is not a GUID (aabbccdd-eeff-gghh-iijj-kkllmmnnoopp)"},
      {"VenHw(48ECB431-FB72-45C0-A922-F458FE040BD5,ABC)", "at column 44: vendor data 'ABC' is not an even number of hex digits"},
  };
  for (const auto &c : cases) {
    try {
      ParseDevicePathText(c.text);
      // Reached only when the parser accepts text that it must refuse.
      ADD_FAILURE() << c.text << " parsed";
    } catch (const sim::DevicePathTextError &e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(DevicePathText, WalkProblemOnlyForWalksThatLeaveTheBytes) {
  // No value means that a reader stays inside the bytes, which is a weaker demand than validity:
  // the over-long end node and the short node pass here although neither path is valid.
  EXPECT_EQ(sim::DevicePathWalkProblem(End()), std::nullopt);
  EXPECT_EQ(sim::DevicePathWalkProblem(End(5)), std::nullopt) << "an over-long end node is read in place";
  EXPECT_EQ(sim::DevicePathWalkProblem(Cat({Node(0x01, 0x05, {}, 2)})), std::nullopt) << "readers stop at a short node";
  EXPECT_NE(sim::DevicePathWalkProblem(Node(0x01, 0x05, {1, 0, 0, 0})), std::nullopt) << "no end node";
  // The node claims 40 bytes, but node and end node together hold 12, so the step to the next node
  // would leave the buffer.
  EXPECT_NE(sim::DevicePathWalkProblem(Cat({Node(0x01, 0x05, {1, 0, 0, 0}, 40), End()})), std::nullopt);
  // The type bytes are those of an end node, but two bytes cannot hold the four-byte header, so
  // reading the length would run over.
  EXPECT_NE(sim::DevicePathWalkProblem(Bytes{0x7F, 0xFF}), std::nullopt);
}

}  // namespace
