/* SPDX-License-Identifier: MIT */
/* TCG plugin that counts the guest instructions QEMU executes, exactly, and writes the count to a file
   when QEMU ends: -plugin PATH/libkeel-icount.so,out=FILE[,mark=ADDRESS[:ADDRESS...]]
   The file holds "instructions N"; with marks, also "before ADDRESS M" for each: the count when the
   instruction at that guest address first began to execute (for example the PEI core's entry), and
   "hit ADDRESS M" for each of its first kHitsPerMark executions in order (so that the instructions
   between two marks can be read for every boot of a run with several).
   The few plugin-API declarations it needs (QEMU's plugin interface, version 1, as in QEMU 7.2) are
   written out here because the distribution ships no plugin header. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op, void* ptr,
                                                uint64_t imm);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn, qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

#define kMaxMarks 16
#define kHitsPerMark 64

static uint64_t executed;  /* one guest processor: no concurrent updates */
static char out_path[4096];
struct mark {
  uint64_t address;
  uint64_t hits[kHitsPerMark];
  unsigned seen;
};
static struct mark marks[kMaxMarks];
static unsigned mark_count;

/* Runs before a marked instruction; the inline counts of the instructions before it are in. */
static void on_mark(unsigned int vcpu, void* userdata) {
  struct mark* m = userdata;
  if (m->seen < kHitsPerMark) m->hits[m->seen] = executed;
  ++m->seen;
}

/* Every instruction of a translated block adds one when it executes, so a block left early (an
   exception, an I/O exit) still counts exactly what ran. */
static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  size_t n = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    for (unsigned k = 0; k < mark_count; ++k)
      if (qemu_plugin_insn_vaddr(insn) == marks[k].address)
        qemu_plugin_register_vcpu_insn_exec_cb(insn, on_mark, QEMU_PLUGIN_CB_NO_REGS, &marks[k]);
    qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &executed, 1);
  }
}

static void write_count(qemu_plugin_id_t id, void* userdata) {
  FILE* f = out_path[0] ? fopen(out_path, "w") : stderr;
  if (f == NULL) return;
  fprintf(f, "instructions %llu\n", (unsigned long long)executed);
  for (unsigned k = 0; k < mark_count; ++k)
    if (marks[k].seen) fprintf(f, "before 0x%llx %llu\n", (unsigned long long)marks[k].address, (unsigned long long)marks[k].hits[0]);
  for (unsigned k = 0; k < mark_count; ++k)
    for (unsigned h = 0; h < marks[k].seen && h < kHitsPerMark; ++h)
      fprintf(f, "hit 0x%llx %llu\n", (unsigned long long)marks[k].address, (unsigned long long)marks[k].hits[h]);
  if (f != stderr) fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "out=", 4) == 0) snprintf(out_path, sizeof(out_path), "%s", argv[i] + 4);
    else if (strncmp(argv[i], "mark=", 5) == 0) {
      /* QEMU splits plugin arguments at commas, so several marks are joined with colons. */
      const char* p = argv[i] + 5;
      while (*p && mark_count < kMaxMarks) {
        char* end;
        marks[mark_count++].address = strtoull(p, &end, 0);
        p = *end == ':' ? end + 1 : end + strlen(end);
      }
    }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, write_count, NULL);
  return 0;
}
