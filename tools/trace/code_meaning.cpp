// SPDX-License-Identifier: MIT
// What checkpoints and tags stand for: the firmware's own tables read backwards, and words for the
// class, subclass and operation of a status code value.
#include <cstdio>
#include <map>

#include "statuscode/checkpoint_tables.h"
#include "tools/common/text.h"
#include "tools/trace/trace_decode.h"

namespace keeltrace {

namespace {

// The tag the firmware writes for a key: the first attribute row of the key whose id the tag table
// knows (the same walk as the firmware's lookup).
std::optional<uint32_t> FirstTag(Code c) {
  // Rows are tried in table order and the first usable one decides, so moving rows of the same key
  // can change its tag.
  for (const STATUS_CODE_ATTRIBUTE& a : StatusCodeAttributeTable) {
    if (a.Type != c.type || a.Value != c.value || a.TagId == kNoTagId) continue;
    // A zero from TagOfId counts as an unknown id and the walk goes on to the next row; zero is
    // therefore never returned as a tag.
    if (uint32_t t = TagOfId(a.TagId)) return t;
  }
  return std::nullopt;
}

using tools::Hex;

// Names by class (bits 31:24), then subclass (bits 23:16).
const std::map<uint32_t, const char*> kClasses = {
    {0x00, "computing unit"}, {0x01, "peripheral"}, {0x02, "I/O bus"}, {0x03, "software"}};

// The key is the upper half of a status code value, class and subclass together: value 0x03021000
// looks up 0x0302, "PEI core". Rows ending in 00 name the class as a whole. A pair that is not
// listed falls back to kClasses in Meaning.
const std::map<uint32_t, const char*> kSubclasses = {
    {0x0000, "computing unit"},     {0x0001, "host processor"},     {0x0002, "firmware processor"},
    {0x0003, "I/O processor"},      {0x0004, "cache"},              {0x0005, "memory"},
    {0x0006, "chipset"},            {0x0100, "peripheral"},         {0x0101, "keyboard"},
    {0x0102, "mouse"},              {0x0103, "local console"},      {0x0104, "remote console"},
    {0x0105, "serial port"},        {0x0106, "parallel port"},      {0x0107, "fixed media"},
    {0x0108, "removable media"},    {0x0109, "audio input"},        {0x010A, "audio output"},
    {0x010B, "LCD device"},         {0x010C, "network"},            {0x0200, "I/O bus"},
    {0x0201, "PCI"},                {0x0202, "USB"},                {0x0203, "InfiniBand"},
    {0x0204, "AGP"},                {0x0205, "PC card"},            {0x0206, "LPC"},
    {0x0207, "SCSI"},               {0x0208, "ATA/ATAPI"},          {0x0209, "Fibre Channel"},
    {0x020A, "IP network"},         {0x020B, "SMBus"},              {0x020C, "I2C"},
    {0x0300, "software"},           {0x0301, "SEC"},                {0x0302, "PEI core"},
    {0x0303, "PEI module"},         {0x0304, "DXE core"},           {0x0305, "DXE boot driver"},
    {0x0306, "DXE runtime driver"}, {0x0307, "SMM driver"},         {0x0308, "application"},
    {0x0309, "OS loader"},          {0x030A, "runtime"},            {0x030B, "AL"},
    {0x030C, "EBC exception"},      {0x030D, "IA-32 exception"},    {0x030E, "IPF exception"},
    {0x030F, "PEI service"},        {0x0310, "boot service"},       {0x0311, "runtime service"},
    {0x0312, "DXE service"},        {0x0313, "x64 exception"},
};

// Operations below 0x1000 are shared by a class: key (class << 8 | type) << 16 | operation.
constexpr uint64_t G(uint64_t cls, uint64_t type, uint64_t op) { return (((cls << 8) | type) << 16) | op; }
// Type 1 rows are progress and type 2 rows are errors, so the same operation number can carry two
// texts: G(3, 1, 1) is 0x03010001, "load", and G(3, 2, 1) is 0x03020001, "load error". A repeated
// key would compile without complaint and one of its texts would be lost.
const std::map<uint64_t, const char*> kSharedOperations = {
    {G(0, 1, 0), "init begin"},
    {G(0, 1, 1), "init end"},
    {G(0, 2, 0), "error"},
    {G(0, 2, 1), "disabled"},
    {G(0, 2, 2), "not supported"},
    {G(0, 2, 3), "not detected"},
    {G(0, 2, 4), "not configured"},
    {G(1, 1, 0), "init"},
    {G(1, 1, 1), "reset"},
    {G(1, 1, 2), "disable"},
    {G(1, 1, 3), "presence detect"},
    {G(1, 1, 4), "enable"},
    {G(1, 1, 5), "reconfigure"},
    {G(1, 1, 6), "detected"},
    {G(1, 2, 0), "error"},
    {G(1, 2, 1), "disabled"},
    {G(1, 2, 2), "not supported"},
    {G(1, 2, 3), "not detected"},
    {G(1, 2, 4), "not configured"},
    {G(1, 2, 5), "interface error"},
    {G(1, 2, 6), "controller error"},
    {G(1, 2, 7), "input error"},
    {G(1, 2, 8), "output error"},
    {G(1, 2, 9), "resource conflict"},
    {G(2, 1, 0), "init"},
    {G(2, 1, 1), "reset"},
    {G(2, 1, 2), "disable"},
    {G(2, 1, 3), "detect"},
    {G(2, 1, 4), "enable"},
    {G(2, 1, 5), "reconfigure"},
    {G(2, 1, 6), "hot plug"},
    {G(2, 2, 0), "error"},
    {G(2, 2, 1), "disabled"},
    {G(2, 2, 2), "not supported"},
    {G(2, 2, 3), "not detected"},
    {G(2, 2, 4), "not configured"},
    {G(2, 2, 5), "interface error"},
    {G(2, 2, 6), "controller error"},
    {G(2, 2, 7), "read error"},
    {G(2, 2, 8), "write error"},
    {G(2, 2, 9), "resource conflict"},
    {G(3, 1, 0), "init"},
    {G(3, 1, 1), "load"},
    {G(3, 1, 2), "init begin"},
    {G(3, 1, 3), "init end"},
    {G(3, 1, 4), "authentication begin"},
    {G(3, 1, 5), "authentication end"},
    {G(3, 1, 6), "input wait"},
    {G(3, 1, 7), "user setup"},
    {G(3, 2, 0), "error"},
    {G(3, 2, 1), "load error"},
    {G(3, 2, 2), "invalid parameter"},
    {G(3, 2, 3), "unsupported"},
    {G(3, 2, 4), "invalid buffer"},
    {G(3, 2, 5), "out of resources"},
    {G(3, 2, 6), "aborted"},
    {G(3, 2, 7), "illegal software state"},
    {G(3, 2, 8), "illegal hardware state"},
    {G(3, 2, 9), "start error"},
    {G(3, 2, 10), "bad date or time"},
    {G(3, 2, 11), "invalid configuration"},
    {G(3, 2, 0x13), "firmware volume corrupted"},
};

// Operations from 0x1000 belong to a subclass: key (class:subclass << 8 | type) << 16 | operation.
constexpr uint64_t S(uint64_t subclass, uint64_t type, uint64_t op) { return (((subclass << 8) | type) << 16) | op; }
// Keys need more than 32 bits, hence uint64_t: S(0x0302, 1, 0x1000) is 0x0302011000. Some rows lie
// below 0x1000 on purpose of the lookup order in Meaning, which asks this table first: for the PEI
// core, error 0x0001 reads "PEIM not loaded" instead of the shared "load error". Rows from 0x8000
// up replace the generic "platform step" text in the same way.
const std::map<uint64_t, const char*> kSubclassOperations = {
    {S(0x0001, 1, 0x1000), "power-on init"},
    {S(0x0001, 1, 0x1001), "cache init"},
    {S(0x0001, 1, 0x1002), "RAM init"},
    {S(0x0001, 1, 0x1003), "memory controller init"},
    {S(0x0001, 1, 0x1004), "I/O init"},
    {S(0x0001, 1, 0x1005), "boot processor select"},
    {S(0x0001, 1, 0x1006), "boot processor reselect"},
    {S(0x0001, 1, 0x1007), "application processor init"},
    {S(0x0001, 1, 0x1008), "SMM init"},
    {S(0x0001, 2, 0x1000), "invalid type"},
    {S(0x0001, 2, 0x1001), "invalid speed"},
    {S(0x0001, 2, 0x1002), "mismatch"},
    {S(0x0001, 2, 0x1003), "timer expired"},
    {S(0x0001, 2, 0x1004), "self-test failed"},
    {S(0x0001, 2, 0x1005), "internal error"},
    {S(0x0001, 2, 0x1006), "thermal error"},
    {S(0x0001, 2, 0x1007), "low voltage"},
    {S(0x0001, 2, 0x1008), "high voltage"},
    {S(0x0001, 2, 0x1009), "cache error"},
    {S(0x0001, 2, 0x100A), "microcode update failed"},
    {S(0x0001, 2, 0x100B), "correctable error"},
    {S(0x0001, 2, 0x100C), "uncorrectable error"},
    {S(0x0001, 2, 0x100D), "no microcode update"},
    {S(0x0005, 1, 0x1000), "SPD read"},
    {S(0x0005, 1, 0x1001), "presence detect"},
    {S(0x0005, 1, 0x1002), "timing"},
    {S(0x0005, 1, 0x1003), "configuring"},
    {S(0x0005, 1, 0x1004), "optimizing"},
    {S(0x0005, 1, 0x1005), "init"},
    {S(0x0005, 1, 0x1006), "test"},
    {S(0x0005, 2, 0x1000), "invalid type"},
    {S(0x0005, 2, 0x1001), "invalid speed"},
    {S(0x0005, 2, 0x1002), "correctable error"},
    {S(0x0005, 2, 0x1003), "uncorrectable error"},
    {S(0x0005, 2, 0x1004), "SPD failure"},
    {S(0x0005, 2, 0x1005), "invalid size"},
    {S(0x0005, 2, 0x1006), "mismatch"},
    {S(0x0005, 2, 0x1007), "S3 resume failure"},
    {S(0x0005, 2, 0x1008), "update failure"},
    {S(0x0005, 2, 0x1009), "none detected"},
    {S(0x0005, 2, 0x100A), "none useful"},
    {S(0x0302, 1, 0x1000), "entry point"},
    {S(0x0302, 1, 0x1001), "hand-off to the next phase"},
    {S(0x0302, 1, 0x1002), "return to the last phase"},
    {S(0x0302, 2, 0x0001), "PEIM not loaded"},
    {S(0x0302, 2, 0x0013), "damaged volume or file"},
    {S(0x0302, 2, 0x1000), "DXE core not loaded"},
    {S(0x0302, 2, 0x8001), "PEIM cannot run where it lies: waits for memory"},
    {S(0x0302, 2, 0x8000), "no DXE IPL PPI: PEI cannot end"},
    {S(0x0303, 1, 0x1000), "recovery begin"},
    {S(0x0303, 1, 0x1001), "capsule load"},
    {S(0x0303, 1, 0x1002), "capsule start"},
    {S(0x0303, 1, 0x1003), "recovery asked for by the user"},
    {S(0x0303, 1, 0x1004), "recovery entered by the firmware"},
    {S(0x0303, 1, 0x1005), "S3 boot script"},
    {S(0x0303, 1, 0x1006), "OS wake"},
    {S(0x0303, 2, 0x1000), "no recovery capsule"},
    {S(0x0303, 2, 0x1001), "invalid capsule descriptor"},
    {S(0x0303, 2, 0x1002), "S3 resume PPI not found"},
    {S(0x0303, 2, 0x1003), "S3 boot script error"},
    {S(0x0303, 2, 0x1004), "S3 OS wake error"},
    {S(0x0303, 2, 0x1005), "S3 resume failed"},
    {S(0x0303, 2, 0x1006), "recovery PPI not found"},
    {S(0x0303, 2, 0x1007), "recovery failed"},
    {S(0x0303, 2, 0x8005), "S3 resume PPI missing"},
    {S(0x0303, 2, 0x8009), "recovery module missing"},
    {S(0x0303, 2, 0x800A), "recovery capsule not loaded"},
    {S(0x0303, 2, 0x800B), "S3 resume came back"},
    {S(0x0304, 1, 0x1000), "entry point"},
    {S(0x030F, 1, 0x1000), "install PPI"},
    {S(0x030F, 1, 0x1001), "reinstall PPI"},
    {S(0x030F, 1, 0x1002), "locate PPI"},
    {S(0x030F, 1, 0x1003), "notify PPI"},
    {S(0x030F, 1, 0x1004), "get boot mode"},
    {S(0x030F, 1, 0x1005), "set boot mode"},
    {S(0x030F, 1, 0x1006), "get HOB list"},
    {S(0x030F, 1, 0x1007), "create HOB"},
    {S(0x030F, 1, 0x1008), "find next volume"},
    {S(0x030F, 1, 0x1009), "find next file"},
    {S(0x030F, 1, 0x100A), "find section data"},
    {S(0x030F, 1, 0x100B), "install permanent memory"},
    {S(0x030F, 1, 0x100C), "allocate pages"},
    {S(0x030F, 1, 0x100D), "allocate pool"},
    {S(0x030F, 1, 0x100E), "copy memory"},
    {S(0x030F, 1, 0x100F), "set memory"},
    {S(0x030F, 1, 0x1010), "reset system"},
    {S(0x030F, 2, 0x8001), "no Reset PPI"},
    {S(0x030F, 2, 0x8002), "permanent memory never installed (fatal)"},
    {S(0x030F, 2, 0x8003), "permanent memory installed again"},
    {S(0x9200, 2, 0x9802), "CMOS defaults loaded"},
};

}  // namespace

// Scans both checkpoint tables in full, because one byte may stand for several codes. The result
// lists progress codes before error codes, each in table order. Timeline::Tag and
// Timeline::TextLine later narrow this list with the tag or the error line of the same report.
std::vector<Code> CodesForCheckpoint(uint8_t checkpoint) {
  std::vector<Code> out;
  // Zero is the value CheckpointOfCode gives for a code without a checkpoint, so it cannot be
  // traced back to any code.
  if (checkpoint == 0) return out;
  // The loop variable is both the code type and, less one, the table index: table 0 holds type 1
  // and table 1 holds type 2. Each table must end with a row whose Value is 0, as nothing else
  // stops the inner loop. Only the low byte of an entry's Checkpoint is compared.
  for (uint32_t t = 1; t <= 2; ++t)
    for (const CHECKPOINT_ENTRY* e = CheckpointTables[t - 1]; e->Value != 0; ++e)
      if (UINT8(e->Checkpoint) == checkpoint) out.push_back({t, e->Value});
  return out;
}

// Inverts FirstTag by trying the key of every attribute row. Going through FirstTag instead of
// comparing the row's own TagId matters for a key with several rows: only the tag its first usable
// row yields counts, and a later row with another tag does not make the code a candidate. Every
// row may walk the table again, so the cost grows with the square of the table's length. An
// unknown tag gives an empty list, which renders as "(no code lists this)".
std::vector<Code> CodesForTag(uint32_t tag) {
  std::vector<Code> out;
  for (const STATUS_CODE_ATTRIBUTE& a : StatusCodeAttributeTable) {
    Code c{a.Type, a.Value};
    bool seen = false;
    // A key may fill several rows but must appear once in the result, or the timeline would print
    // the same code twice as alternatives.
    for (const Code& o : out) seen = seen || o == c;
    // A code without a tag yields nullopt, which equals no number, so even a tag of 0 does not
    // pick up untagged codes.
    if (!seen && FirstTag(c) == tag) out.push_back(c);
  }
  return out;
}

// Gives other files access to the file-local walk, so that both directions, code to tag and tag to
// codes, follow the same first-row rule.
std::optional<uint32_t> TagOfCode(Code code) { return FirstTag(code); }

// MergeCaptures relies on the zero result: a tag whose codes all give 0 may stand alone ahead of a
// checkpoint instead of waiting to be paired with one.
uint8_t CheckpointOfCode(Code code) { return CheckpointOf(code.type, code.value); }

// Builds "who: what" from two independent lookups, each with numeric fallbacks, so every code gets
// some text. Type 1 with value 0x03021001 splits into class 0x03, subclass key 0x0302 and
// operation 0x1001, and reads "PEI core: hand-off to the next phase".
std::string Meaning(Code c) {
  // subclass keeps the class in its upper byte, as the keys of kSubclasses and S need it; the
  // fallback texts mask it with 0xFF to show the subclass alone.
  uint32_t cls = c.value >> 24, subclass = c.value >> 16, op = c.value & 0xFFFF;
  std::string who;
  // The most exact name wins. Value 0x03200000 has no entry for 0x0320, so it becomes "software
  // subclass" with the number 0x20; a class missing from kClasses too, such as 0x92, is shown by
  // numbers only.
  if (auto s = kSubclasses.find(subclass); s != kSubclasses.end())
    who = s->second;
  else if (auto k = kClasses.find(cls); k != kClasses.end())
    who = std::string(k->second) + " subclass " + Hex(subclass & 0xFF, 2);
  else
    who = "class " + Hex(cls, 2) + " subclass " + Hex(subclass & 0xFF, 2);
  std::string what;
  // The subclass table must come first, since some of its rows override shared operations. Error
  // value 0x03030001 has no row of its own and ends at the shared "load error". The shared table
  // is used only below 0x1000; from 0x8000 up, an unlisted operation is called a platform step,
  // and what remains is printed as a plain operation number.
  if (auto s = kSubclassOperations.find(S(subclass, c.type, op)); s != kSubclassOperations.end())
    what = s->second;
  else if (auto g = kSharedOperations.find(G(cls, c.type, op)); op < 0x1000 && g != kSharedOperations.end())
    what = g->second;
  else if (op >= 0x8000)
    what = "platform step " + Hex(op, 4);
  else
    what = "operation " + Hex(op, 4);
  return who + ": " + what;
}

// Reads the tag from its most significant byte down, so 0x41420043 becomes "AB.C". The result has
// four characters for any input, and Marks depends on that to keep its columns aligned.
std::string TagText(uint32_t tag) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char ch = char((tag >> shift) & 0xFF);
    // Bytes from 0x80 up become '.' whether char is signed or not: they are either negative, and
    // so below 0x20, or above 0x7E.
    s.push_back(ch >= 0x20 && ch < 0x7F ? ch : '.');
  }
  return s;
}

std::optional<Code> ParseErrorLine(std::string_view line) {
  unsigned type, severity, cls, subclass, op;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string l(line);
  // The count is tested first, so the variables are read only when all five were converted. The
  // match starts at the beginning of the line, and text after the operation is ignored. The range
  // checks guard the packing below: a subclass of 0x100 would otherwise spill into the class bits.
  // Lines of any type but 2 are refused and stay ordinary text in the timeline.
  if (std::sscanf(l.c_str(), "ERROR: Type:%X; Severity:%X; Class:%X; Subclass:%X; Operation: %X", &type, &severity,
                  &cls, &subclass, &op) != 5 ||
      type != 2 || cls > 0xFF || subclass > 0xFF || op > 0xFFFF)
    return std::nullopt;
  // Class 3, subclass 2 and operation 1000, all read as hex, pack into 0x03021000. The severity is
  // parsed only to get past it, since the tables do not key on it.
  return Code{2, (cls << 24) | (subclass << 16) | op};
}

}  // namespace keeltrace
