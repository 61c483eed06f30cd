// Intel PCH registers outside the SPI controller: the fixed I/O ports, the configuration
// registers of the host bridge (00:00.0) and the LPC bridge (00:1F.0), given as packed
// PCI_CFG_ADDRESS values (bus << 20 | device << 15 | function << 12 | register), and the ACPI I/O
// range that PMBASE places. The driver programs them through HardwareAccessLib.h; the hardware
// model decodes them with the same names, so the register map exists once.
#pragma once

//
// Fixed I/O ports.
//
#define PCI_CONFIG_ADDRESS_PORT    0xCF8     // configuration mechanism #1, CONFIG_ADDRESS (32)
#define PCI_CONFIG_DATA_PORT       0xCFC     // CONFIG_DATA, byte lanes at 0xCFC-0xCFF
#define CMOS_UPPER_INDEX_PORT      0x72      // upper 128-byte CMOS bank, index bits 6:0
#define CMOS_UPPER_DATA_PORT       0x73
#define CMOS_POST_CODE_INDEX       0x6F      // where the progress code is kept

// The configuration space of each bridge; a register's offset in it is ADDRESS - BRIDGE_CFG.
#define PCH_HOST_BRIDGE_CFG        0x00000   // 00:00.0
#define PCH_LPC_BRIDGE_CFG         0xF8000   // 00:1F.0

//
// Host bridge.
//
#define PCH_HOST_PCIEXBAR          0x60      // 00:00.0
#define   PCH_PCIEXBAR_ENABLE      0x00000001U
#define   PCH_PCIEXBAR_LENGTH_SHIFT 1        // window size, bits 2:1
#define   PCH_PCIEXBAR_LENGTH_MASK 0x00000006U
#define     PCH_PCIEXBAR_LENGTH_256MB 0      // base bits 38:28
#define     PCH_PCIEXBAR_LENGTH_128MB 1      // base bits 38:27
#define     PCH_PCIEXBAR_LENGTH_64MB  2      // base bits 38:26; 3 is reserved
#define   PCH_PCIEXBAR_BASE_MASK   0xFC000000U  // base bits 31:26; those below the window read 0

//
// LPC bridge.
//
#define PCH_LPC_PMBASE             0xF8040   // 00:1F.0 offset 0x40 (16)
#define   PCH_LPC_PMBASE_IO_SPACE  0x0001    // reads 1
#define   PCH_LPC_PMBASE_BASE_MASK 0xFF80    // base of the ACPI I/O range, bits 15:7
#define PCH_LPC_ACPI_CNTL          0xF8044   // 00:1F.0 offset 0x44 (8)
#define   PCH_LPC_ACPI_CNTL_ACPI_EN 0x80     // decode the ACPI I/O range
#define   PCH_LPC_ACPI_CNTL_SCI_IRQ_SEL_MASK 0x07
#define PCH_LPC_BIOS_CNTL          0xF80DC   // 00:1F.0 offset 0xDC (8)
#define   PCH_LPC_BIOS_CNTL_BIOSWE 0x01
#define   PCH_LPC_BIOS_CNTL_BLE    0x02
#define   PCH_LPC_BIOS_CNTL_SRC_MASK 0x0C    // SPI read configuration, bits 3:2
#define   PCH_LPC_BIOS_CNTL_TSS    0x10      // top swap, a strap
#define   PCH_LPC_BIOS_CNTL_SMM_BWP 0x20
#define PCH_LPC_RCBA               0xF80F0   // 00:1F.0 offset 0xF0 (32)
#define   PCH_LPC_RCBA_ENABLE      0x00000001U
#define   PCH_LPC_RCBA_BASE_MASK   0xFFFFC000U  // base of the 16 KiB root complex block, bits 31:14

//
// ACPI I/O range at PMBASE.
//
#define PCH_ACPI_IO_SIZE           128
#define PCH_ACPI_PM1_TMR           0x08      // PM timer: 24-bit counter at 3.579545 MHz (32)
