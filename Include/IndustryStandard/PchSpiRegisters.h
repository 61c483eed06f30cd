// Intel PCH SPI flash controller: the register block at SPIBAR (RCBA + 0x3800), and the flash
// descriptor items the controller exposes or the firmware reads as flash data. The SPI library
// programs the controller with these names; the hardware model decodes it with them, so the
// register map exists once. A field is named by its mask in place (bits as the register holds
// them) and, where it has more than one bit, its shift: value = (reg & X_MASK) >> X_SHIFT.
#pragma once

#define PCH_SPI_BAR_OFFSET_FROM_RCBA 0x3800
#define PCH_SPI_REGISTER_BLOCK_SIZE  0x200    // the controller's registers, from SPIBAR

//
// Registers, offsets from SPIBAR (width in bits).
//
#define PCH_SPI_BFPR               0x00     // BIOS flash primary region (32), read only
#define PCH_SPI_HSFS               0x04     // hardware sequencing flash status (16)
#define   PCH_SPI_HSFS_FDONE       0x0001   // write 1 to clear
#define   PCH_SPI_HSFS_FCERR       0x0002   // write 1 to clear
#define   PCH_SPI_HSFS_AEL         0x0004   // write 1 to clear
#define   PCH_SPI_HSFS_BERASE_MASK 0x0018   // block/sector erase size, bits 4:3 (mirrors LVSCC.BES)
#define   PCH_SPI_HSFS_BERASE_SHIFT 3
#define   PCH_SPI_HSFS_SCIP        0x0020
#define   PCH_SPI_HSFS_FDOPSS      0x2000   // descriptor override pin-strap status
#define   PCH_SPI_HSFS_FDV         0x4000   // flash descriptor valid
#define   PCH_SPI_HSFS_FLOCKDN     0x8000   // lock-once
#define PCH_SPI_HSFC               0x06     // hardware sequencing flash control (16)
#define   PCH_SPI_HSFC_FGO         0x0001   // start a hardware-sequenced cycle
#define PCH_SPI_FADDR              0x08     // flash linear address (32)
#define   PCH_SPI_FADDR_MASK       0x01FFFFFF  // 25 bits: two components of up to 16 MiB
#define PCH_SPI_FDATA0             0x10     // first four data bytes of a cycle (32)
#define PCH_SPI_FDATA_COUNT        16       // FDATA0..FDATA15
#define PCH_SPI_FRAP               0x50     // flash region access permissions (32)
#define   PCH_SPI_FRAP_BRRA_MASK   0x000000FF  // BIOS region read access, bit n region n (FLMSTR1)
#define   PCH_SPI_FRAP_BRRA_SHIFT  0
#define   PCH_SPI_FRAP_BRWA_MASK   0x0000FF00  // BIOS region write access (FLMSTR1), read only
#define   PCH_SPI_FRAP_BRWA_SHIFT  8
#define   PCH_SPI_FRAP_BMRAG_MASK  0x00FF0000  // BIOS master read access grant, locked by FLOCKDN
#define   PCH_SPI_FRAP_BMWAG_MASK  0xFF000000  // BIOS master write access grant, locked by FLOCKDN
#define PCH_SPI_FREG0              0x54     // flash region 0, the descriptor region (32)
#define PCH_SPI_FREG_COUNT         5        // FREG0..FREG4
#define   PCH_SPI_FREG_BASE_MASK   0x00007FFF  // base as the driver reads it (bits 14:0), 4 KiB units
#define   PCH_SPI_FREG_BASE_SHIFT  0
#define   PCH_SPI_FREG_LIMIT_MASK  0x7FFF0000  // limit (bits 30:16), 4 KiB units
#define   PCH_SPI_FREG_LIMIT_SHIFT 16
#define PCH_SPI_REGION_UNIT_SHIFT  12       // region and range fields count 4 KiB units
#define PCH_SPI_PR0                0x74     // protected range 0 (32)
#define PCH_SPI_PR_COUNT           5        // PR0..PR4
#define   PCH_SPI_PR_BASE_MASK     0x00001FFF  // 4 KiB units, bits 12:0
#define   PCH_SPI_PR_BASE_SHIFT    0
#define   PCH_SPI_PR_RPE           0x00008000  // read protection enable
#define   PCH_SPI_PR_LIMIT_MASK    0x1FFF0000  // 4 KiB units, bits 28:16
#define   PCH_SPI_PR_LIMIT_SHIFT   16
#define   PCH_SPI_PR_WPE           0x80000000  // write protection enable
#define PCH_SPI_SSFS               0x90     // software sequencing flash status (8)
#define   PCH_SPI_SSFS_SCIP        0x01     // cycle in progress, read only
#define   PCH_SPI_SSFS_CDS         0x04     // cycle done, write 1 to clear
#define   PCH_SPI_SSFS_FCERR       0x08     // cycle error, write 1 to clear
#define   PCH_SPI_SSFS_AEL         0x10     // access error log, write 1 to clear
#define   PCH_SPI_SSFS_CLEAR       (PCH_SPI_SSFS_CDS | PCH_SPI_SSFS_FCERR | PCH_SPI_SSFS_AEL)
#define PCH_SPI_SSFC               0x91     // software sequencing flash control (24)
#define   PCH_SPI_SSFC_SCGO        0x0002   // cycle go
#define   PCH_SPI_SSFC_ACS         0x0004   // atomic cycle sequence
#define   PCH_SPI_SSFC_SPOP        0x0008   // sequence prefix opcode pointer
#define   PCH_SPI_SSFC_COP_MASK    0x0070   // cycle opcode pointer, bits 6:4
#define   PCH_SPI_SSFC_COP_SHIFT   4
#define   PCH_SPI_SSFC_DBC_MASK    0x3F00   // data byte count (bytes - 1), bits 13:8
#define   PCH_SPI_SSFC_DBC_SHIFT   8
#define   PCH_SPI_SSFC_DS          0x4000   // data cycle
#define   PCH_SPI_SSFC_SME         0x8000
#define   PCH_SPI_SSFC_SCF_MASK    0x070000 // cycle clock, bits 18:16
#define   PCH_SPI_SSFC_SCF_SHIFT   16
#define   PCH_SPI_SSFC_SCF_33MHZ   1
#define PCH_SPI_PREOP              0x94     // prefix opcodes (16)
#define   PCH_SPI_PREOP_0_MASK     0x00FF
#define   PCH_SPI_PREOP_1_MASK     0xFF00
#define   PCH_SPI_PREOP_1_SHIFT    8
#define PCH_SPI_OPTYPE             0x96     // opcode types, two bits per menu entry (16)
#define   PCH_SPI_OPTYPE_ENTRY_MASK(Entry)  (0x3U << (2 * (Entry)))
#define   PCH_SPI_OPTYPE_ENTRY_SHIFT(Entry) (2 * (Entry))
#define   PCH_SPI_OPTYPE_READ_NO_ADDRESS   0
#define   PCH_SPI_OPTYPE_WRITE_NO_ADDRESS  1
#define   PCH_SPI_OPTYPE_READ_ADDRESS      2
#define   PCH_SPI_OPTYPE_WRITE_ADDRESS     3
#define PCH_SPI_OPMENU0            0x98     // opcode menu entries 0-3 (32)
#define PCH_SPI_OPMENU1            0x9C     // opcode menu entries 4-7 (32)
#define PCH_SPI_BBAR               0xA0     // BIOS base address (32)
#define   PCH_SPI_BBAR_MASK        0x00FFFF00
#define PCH_SPI_FDOC               0xB0     // flash descriptor observability control (32)
#define   PCH_SPI_FDOC_FDSS_MASK   0x7000   // section select, bits 14:12
#define   PCH_SPI_FDOC_FDSS_SHIFT  12
#define   PCH_SPI_FDOC_FDSI_MASK   0x0FFC   // dword index, bits 11:2
#define   PCH_SPI_FDOC_FDSI_SHIFT  2
#define PCH_SPI_FDOD               0xB4     // flash descriptor observability data (32)
#define PCH_SPI_LVSCC              0xC4     // lower vendor-specific component capabilities (32)
#define PCH_SPI_UVSCC              0xC8     // upper vendor-specific component capabilities (32)
#define PCH_SPI_FPB                0xD0     // flash partition boundary (32), read only
#define   PCH_SPI_FPB_FPBA_MASK    0x1FFF   // from the descriptor's FLPB

// VSCC value layout (LVSCC and UVSCC).
#define PCH_SPI_VSCC_BES_MASK      0x0003   // block/sector erase size
#define   PCH_SPI_VSCC_BES_256B    0
#define   PCH_SPI_VSCC_BES_4K      1
#define   PCH_SPI_VSCC_BES_8K      2
#define   PCH_SPI_VSCC_BES_64K     3
#define PCH_SPI_VSCC_WG            0x0004   // 64-byte write granularity
#define PCH_SPI_VSCC_WSR           0x0008   // write status required
#define PCH_SPI_VSCC_WEWS          0x0010   // write enable on write status
#define PCH_SPI_VSCC_EO_MASK       0xFF00   // erase opcode, bits 15:8
#define PCH_SPI_VSCC_EO_SHIFT      8
#define PCH_SPI_VSCC_VCL           0x800000 // VSCC lock, LVSCC only; locks both

// FDOC sections and the values of the descriptor items read through FDOD.
#define PCH_SPI_FDOC_SECTION_MAP        0
#define PCH_SPI_FDOC_SECTION_COMPONENT  1
#define PCH_SPI_FDOC_SECTION_REGION     2
#define PCH_SPI_FDOC_SECTION_MASTER     3
#define PCH_SPI_FDOC_FLMAP0        0x00000004  // section 0 (map), dword 1
#define PCH_SPI_FDOC_FLCOMP        0x00001000  // section 1 (component), dword 0
#define   PCH_SPI_FLMAP0_NC_MASK   0x00000300  // number of components - 1, bits 9:8
#define   PCH_SPI_FLMAP0_NC_SHIFT  8
#define   PCH_SPI_FLCOMP_DENSITY_MASK  0x07    // component 1 density, bits 2:0 (component 2: 5:3)
#define   PCH_SPI_FLCOMP_DENSITY_SHIFT 0

// The host's master entry (FLMSTR1): the regions it may read and write, bit n region n.
#define PCH_SPI_FLMSTR_READ_MASK   0x00FF0000
#define PCH_SPI_FLMSTR_READ_SHIFT  16
#define PCH_SPI_FLMSTR_WRITE_MASK  0xFF000000
#define PCH_SPI_FLMSTR_WRITE_SHIFT 24

//
// Flash descriptor layout items read as flash data.
//
#define PCH_SPI_DESCRIPTOR_SIGNATURE 0x0FF0A55AU
#define PCH_SPI_FLUMAP1_OFFSET     0xEFC    // from the descriptor base
#define   PCH_SPI_FLUMAP1_VTBA_MASK  0x00FF // VSCC table base, bits 7:0, 16-byte units
#define   PCH_SPI_FLUMAP1_VTBA_SHIFT 0
#define   PCH_SPI_FLUMAP1_VTBA_UNIT  16
#define   PCH_SPI_FLUMAP1_VTL_MASK   0xFF00 // VSCC table length, bits 15:8, in dwords
#define   PCH_SPI_FLUMAP1_VTL_SHIFT  8
#define PCH_SPI_VSCC_ENTRY_SIZE    8        // JEDEC id dword, VSCC value dword
#define PCH_SPI_ERASED_DWORD       0xFFFFFFFFU
