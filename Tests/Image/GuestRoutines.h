// Small routines of real machine code that the trap engine tests run as image code: assembled
// into .rodata (never executed there) and copied to a read+execute page below 4 GiB. They are
// called with the host calling convention (arguments in RDI, RSI), except where noted.
#pragma once
#include <cstdint>

#define GUEST_ROUTINES(X)                                                                          \
  X(g_inb_dx) X(g_inw_dx) X(g_inl_dx) X(g_inb_imm) X(g_inw_imm) X(g_inl_imm)                       \
  X(g_outb_dx) X(g_outw_dx) X(g_outl_dx) X(g_outb_imm) X(g_outl_imm)                               \
  X(g_ld8) X(g_ld16) X(g_ld32) X(g_ldzx8) X(g_ldzx16q) X(g_ldsx8q) X(g_ldsx16l) X(g_ldsxd)          \
  X(g_ldah) X(g_ld_sib) X(g_ld_r9w) X(g_ld_rip)                                                    \
  X(g_st8) X(g_st16) X(g_st32) X(g_st8imm) X(g_st16imm) X(g_st32imm) X(g_stah)                     \
  X(g_rdtsc) X(g_cli) X(g_sti) X(g_pushf) X(g_pause) X(g_pause_loop)                              \
  X(g_ld64) X(g_or8) X(g_popf) X(g_ud2) X(g_above4g) X(g_selfwrite) X(g_int3) X(g_div0) X(g_hlt)   \
  X(g_jump)                                                                                        \
  X(g_call) X(g_bp_target) X(g_bp_caller) X(g_regs)

extern "C" {
extern const uint8_t guest_begin[];
extern const uint8_t guest_end[];
#define GUEST_DECLARE(name) extern const uint8_t name[];
GUEST_ROUTINES(GUEST_DECLARE)
#undef GUEST_DECLARE
// Host code: junk in every caller-saved register and every XMM register, carry flag clear.
void clobber_all();
}
