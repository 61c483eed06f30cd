// Serial flash command opcodes (JEDEC and common vendor set): the one list that the SPI flash
// part model, the driver's command tables, the board parts table and the tests name.
#pragma once

#define SPI_OPCODE_WRSR      0x01  // write status register
#define SPI_OPCODE_PP        0x02  // page program
#define SPI_OPCODE_READ      0x03  // read data
#define SPI_OPCODE_WRDI      0x04  // write disable
#define SPI_OPCODE_RDSR      0x05  // read status register
#define SPI_OPCODE_WREN      0x06  // write enable
#define SPI_OPCODE_FAST_READ 0x0B  // fast read (one dummy byte)
#define SPI_OPCODE_SE_4K     0x20  // 4 KiB sector erase
#define SPI_OPCODE_EWSR      0x50  // enable write status register (SST)
#define SPI_OPCODE_BE_32K    0x52  // 32 KiB block erase
#define SPI_OPCODE_CE_60     0x60  // chip erase (alternative opcode)
#define SPI_OPCODE_RDID      0x9F  // JEDEC ID
#define SPI_OPCODE_CE        0xC7  // chip erase
#define SPI_OPCODE_BE_64K    0xD8  // 64 KiB block erase

// Status register bits
#define SPI_STATUS_WIP       0x01  // write (or erase) in progress
#define SPI_STATUS_WEL       0x02  // write-enable latch
