/*
 * Tests how font files are found and merged into the toolkit's glyph atlas: Windows fonts looked
 * up from SystemRoot or WINDIR, the merge order of each family, one buffer per file, files that
 * are not fonts, colour emoji, the glyph ranges of outside text, and rasterising at a display
 * scale. Fake Windows font folders are built in temporary directories from copies of fonts
 * installed on this machine and selected through EnvOverride. The results are read back from the
 * atlas's ImFontConfig entries and glyph tables. Colour layers are checked by writing a font with
 * added COLR and CPAL tables and sampling the pixels the atlas drew for it.
 */
#include "app/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/labels.h"
#include "platform/platform.h"
#include "support/env_override.h"
#include "support/paths.h"

namespace deskforge::ui {
namespace {

namespace fs = std::filesystem;
using deskforge::testing::EnvOverride;
using deskforge::testing::read_text;
using deskforge::testing::TempDir;
using deskforge::testing::write_text;

// Our own font set as this machine has it: the stand-ins for the Windows fonts are copies of it.
struct OwnFonts {
  fs::path proportional, monospace, symbols, color_emoji;
};

OwnFonts own_fonts() {
  const FontFiles files = find_font_files();
  // If any one of the four files is missing, every path comes back empty, so FontFallback::SetUp
  // can test the proportional path alone.
  if (!files.proportional || !files.monospace || !files.symbols || !files.color_emoji) return {};
  return {*files.proportional, *files.monospace, *files.symbols, *files.color_emoji};
}

// A Windows folder whose "Fonts" holds `names`, each a copy of a real font file.
void make_windows_folder(const fs::path& windows, const std::map<std::string, fs::path>& names) {
  // create_directories runs even for an empty map, so an empty Fonts folder still exists, as the
  // "empty Fonts folder" and "no Windows fonts" cases need. copy_file without options throws if
  // the target exists, and the map keys keep each name unique.
  fs::create_directories(windows / "Fonts");
  for (const auto& [name, source] : names) fs::copy_file(source, windows / "Fonts" / name);
}

// The files a family was merged from, in order, whether or not they added glyphs (the atlas
// names each source after its file and pixel size).
std::vector<std::string> chain(const ImFontAtlas& atlas, const ImFont* font) {
  std::vector<std::string> names;
  for (const ImFontConfig& config : atlas.ConfigData) {
    // Only configs merged into this exact ImFont count. ConfigData keeps the order in which
    // sources were added, and that order is the merge order the tests compare.
    if (config.DstFont != font) continue;
    const std::string name = config.Name;
    // When a name has no comma, find returns npos and the whole name is kept.
    names.push_back(name.substr(0, name.find(',')));
  }
  return names;
}

std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  const char* p = utf8.c_str();
  // Each step decodes one UTF-8 sequence, and the returned length advances p, so the loop ends at
  // the terminating zero.
  while (*p) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, nullptr);
    out += static_cast<char32_t>(c);
  }
  return out;
}

// Writes big-endian, as OpenType stores integers: put16(out, 0x1234) appends 0x12 then 0x34, and
// put32 writes its high half first.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// Big-endian readers that mirror put16 and put32. Each byte is cast to unsigned char first so
// values above 0x7F are not sign-extended. Callers must pass offsets that lie inside the string.
unsigned get16(const std::string& in, std::size_t at) {
  return (static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]);
}
std::uint32_t get32(const std::string& in, std::size_t at) {
  return (get16(in, at) << 16) | get16(in, at + 2);
}

// One colour layer of a glyph: another glyph drawn in an RGB colour.
struct Layer {
  // A glyph index inside the font, not a code point, as FT_Get_Char_Index returns it.
  unsigned glyph;
  // 0xRRGGBB. with_colour_layers writes it as blue, green and red bytes followed by an opaque
  // alpha.
  std::uint32_t rgb;
};

// `font` with a colour-layer table (COLR version 0) that draws `base` as `layers`, in order,
// with a palette (CPAL) of the layers' colours: the way Segoe UI Emoji stores its emoji.
std::string with_colour_layers(const std::string& font, unsigned base,
                               const std::vector<Layer>& layers) {
  // The COLR header is 14 bytes (version, record count, two 32-bit offsets, layer count). The one
  // base glyph record therefore starts at 14, and because it is 6 bytes long the layer records
  // start at 20.
  std::string colr, cpal;
  put16(colr, 0);  // version
  put16(colr, 1);  // base glyph records
  put32(colr, 14);
  put32(colr, 20);  // layer records
  put16(colr, static_cast<unsigned>(layers.size()));
  // The base glyph record: the glyph `base`, its first layer index 0, and its number of layers.
  put16(colr, base);
  put16(colr, 0);
  put16(colr, static_cast<unsigned>(layers.size()));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    put16(colr, layers[i].glyph);
    // Layer i uses palette entry i, so layers[i].rgb is the colour of layers[i].glyph.
    put16(colr, static_cast<unsigned>(i));  // palette entry
  }
  put16(cpal, 0);                                     // version
  put16(cpal, static_cast<unsigned>(layers.size()));  // entries per palette
  put16(cpal, 1);                                     // palettes
  put16(cpal, static_cast<unsigned>(layers.size()));  // colour records
  // The CPAL header plus the single palette's 16-bit first-record index is 14 bytes, so the colour
  // records begin at offset 14.
  put32(cpal, 14);
  put16(cpal, 0);  // the palette's first record
  for (const auto& layer : layers) {
    cpal += static_cast<char>(layer.rgb & 0xFF);          // blue
    cpal += static_cast<char>((layer.rgb >> 8) & 0xFF);   // green
    cpal += static_cast<char>((layer.rgb >> 16) & 0xFF);  // red
    cpal += static_cast<char>(0xFF);                      // alpha
  }

  // The tables by tag, the two new ones among them; then the directory and the data rebuilt.
  std::map<std::string, std::string> tables = {{"COLR", colr}, {"CPAL", cpal}};
  // numTables sits at byte 4 of the offset table. Each directory record after the 12-byte header
  // is 16 bytes: tag, checksum, offset and length.
  const unsigned count = get16(font, 4);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t record = 12 + 16 * i;
    // emplace keeps an existing entry, so the new COLR and CPAL win over any tables of those names
    // the font already had. The map also sorts the tags into the ascending order that the table
    // directory requires.
    tables.emplace(font.substr(record, 4),
                   font.substr(get32(font, record + 8), get32(font, record + 12)));
  }
  // The first four bytes, the font's version tag, are copied unchanged.
  std::string out = font.substr(0, 4);
  put16(out, static_cast<unsigned>(tables.size()));
  // power becomes the largest power of two not above the table count, and log its exponent. With
  // 12 tables that gives power 8, log 3, searchRange 128 and rangeShift 12*16-128 = 64.
  unsigned power = 1, log = 0;
  while (power * 2 <= tables.size()) power *= 2, ++log;
  put16(out, power * 16);
  put16(out, log);
  put16(out, static_cast<unsigned>(tables.size()) * 16 - power * 16);
  std::string data;
  // Table data starts right after the header and the directory records, for example at 12 + 16*12
  // = 204 for 12 tables.
  const std::size_t data_start = 12 + 16 * tables.size();
  for (const auto& [tag, bytes] : tables) {
    std::string padded = bytes;
    // Each table is zero-padded to a multiple of four, so the next offset stays aligned. The
    // checksum is a wrapping sum of big-endian 32-bit words over whole words, while the recorded
    // length stays the unpadded size.
    padded.resize((bytes.size() + 3) / 4 * 4, '\0');
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < padded.size(); at += 4) sum += get32(padded, at);
    out += tag;
    put32(out, sum);
    put32(out, static_cast<std::uint32_t>(data_start + data.size()));
    put32(out, static_cast<std::uint32_t>(bytes.size()));
    data += padded;
  }
  return out + data;
}

// Returns 0 if FreeType fails to start, if the bytes do not parse as face 0, or if the font has no
// glyph for cp. bytes outlives FT_Done_Face because a memory face reads the caller's buffer
// without copying it.
unsigned glyph_index(const fs::path& font, char32_t cp) {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  unsigned index = 0;
  if (FT_Init_FreeType(&library) == 0) {
    const std::string bytes = read_text(font);
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
      index = FT_Get_Char_Index(face, cp);
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
  }
  return index;
}

// The straight (not premultiplied) RGB colours of the pixels a glyph covers in the built atlas.
std::set<std::uint32_t> drawn_colours(ImFontAtlas& atlas, const ImFontGlyph& glyph) {
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // If the atlas is not built yet, this call builds it. It returns 4 bytes per pixel in R, G, B, A
  // order.
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  std::set<std::uint32_t> colours;
  // U and V are fractions of the texture size. Adding 0.5 before truncating rounds to the nearest
  // pixel, so U0 0.25 on a 1024-wide texture gives column 256. The ranges are half-open.
  const int x0 = static_cast<int>(glyph.U0 * width + 0.5f),
            x1 = static_cast<int>(glyph.U1 * width + 0.5f);
  const int y0 = static_cast<int>(glyph.V0 * height + 0.5f),
            y1 = static_cast<int>(glyph.V1 * height + 0.5f);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const unsigned char* p = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
      // Fully transparent pixels are skipped. Antialiased edges can add blended colours beside the
      // pure layer colours, which is why the test only checks that the layer colours are present.
      if (p[3] != 0) colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  return colours;
}

class FontFallback : public ::testing::Test {
 protected:
  // Every FontFallback test fills its Windows folders with copies of the installed fonts, so
  // without those fonts the test is skipped rather than failed.
  void SetUp() override {
    own = own_fonts();
    if (own.proportional.empty())
      GTEST_SKIP() << "DejaVu, Symbola and Noto Color Emoji are not installed";
  }
  // A single Windows folder for the tests that need only one. The tests that loop over cases make
  // their own folder for each case.
  TempDir temp;
  OwnFonts own;
};

TEST_F(FontFallback, WindowsFontsComeFromSystemRootElseWindir) {
  // Each Windows file name maps to an installed font of the same kind, so every copy is a real
  // font that loads.
  const std::map<std::string, fs::path> all = {
      {"segoeui.ttf", own.proportional}, {"segoeuib.ttf", own.proportional},
      {"consola.ttf", own.monospace},    {"consolab.ttf", own.monospace},
      {"seguisym.ttf", own.symbols},     {"seguiemj.ttf", own.symbols}};
  struct Case {
    const char* name;
    std::vector<std::string> in_system_root;
    bool system_root_set;
    std::vector<std::string> in_windir;
    bool windir_set;
    std::vector<std::string> expected;  // found, each in the folder that was used
  };
  const std::vector<std::string> every = {"segoeui.ttf",  "segoeuib.ttf", "consola.ttf",
                                          "consolab.ttf", "seguisym.ttf", "seguiemj.ttf"};
  const Case cases[] = {
      {"every file", every, true, {}, false, every},
      {"text faces only",
       {"segoeui.ttf", "consola.ttf"},
       true,
       {},
       false,
       {"segoeui.ttf", "consola.ttf"}},
      {"symbols and emoji only",
       {"seguisym.ttf", "seguiemj.ttf"},
       true,
       {},
       false,
       {"seguisym.ttf", "seguiemj.ttf"}},
      {"SystemRoot wins over WINDIR",
       {"segoeui.ttf"},
       true,
       {"consola.ttf", "seguiemj.ttf"},
       true,
       {"segoeui.ttf"}},
      {"WINDIR without SystemRoot",
       {},
       false,
       {"consola.ttf", "seguisym.ttf"},
       true,
       {"consola.ttf", "seguisym.ttf"}},
      {"empty Fonts folder", {}, true, {}, false, {}},
#ifndef _WIN32
      // Windows has its default folder; elsewhere no Windows fonts are looked for.
      {"neither variable set", {}, false, {}, false, {}},
#endif
  };
  // Both folders are created on every pass, even when empty. A lookup through the wrong variable
  // then meets a real folder instead of a missing one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path system_root = dir.path() / "system root", windir = dir.path() / "windir";
    std::map<std::string, fs::path> root_files, windir_files;
    for (const auto& n : c.in_system_root) root_files[n] = all.at(n);
    for (const auto& n : c.in_windir) windir_files[n] = all.at(n);
    make_windows_folder(system_root, root_files);
    make_windows_folder(windir, windir_files);
    // The folder results must come from: SystemRoot when it is set, otherwise WINDIR. In
    // "SystemRoot wins over WINDIR", WINDIR holds other files that must not be found.
    const fs::path used = c.system_root_set ? system_root : windir;
    EnvOverride root_env("SystemRoot", c.system_root_set
                                           ? std::optional(platform::path_to_utf8(system_root))
                                           : std::nullopt);
    EnvOverride windir_env(
        "WINDIR", c.windir_set ? std::optional(platform::path_to_utf8(windir)) : std::nullopt);

    const FontFiles files = find_font_files();
    // All six system fields are checked, so a file that is found when absent, or found in the
    // wrong field, fails.
    const std::pair<const char*, const std::optional<fs::path>*> fields[] = {
        {"segoeui.ttf", &files.system_proportional}, {"segoeuib.ttf", &files.system_bold},
        {"consola.ttf", &files.system_monospace},    {"consolab.ttf", &files.system_monospace_bold},
        {"seguisym.ttf", &files.system_symbols},     {"seguiemj.ttf", &files.system_emoji}};
    for (const auto& [name, field] : fields) {
      SCOPED_TRACE(name);
      const bool expected =
          std::find(c.expected.begin(), c.expected.end(), name) != c.expected.end();
      // ASSERT stops checking this case as soon as a field's presence is wrong.
      ASSERT_EQ(field->has_value(), expected);
      if (expected) {
        // fs::equivalent compares the files themselves, so a different spelling of the same path
        // passes, while a file from the other folder fails.
        EXPECT_TRUE(fs::equivalent(**field, used / "Fonts" / name));
      }
    }
  }
}

TEST_F(FontFallback, SystemSymbolAndEmojiFontsComeBeforeOurOwn) {
  // The installed fonts' file names, which chain() reports for our own sources.
  const std::string own_face = platform::path_to_utf8(own.proportional.filename());
  const std::string own_mono = platform::path_to_utf8(own.monospace.filename());
  const std::string own_symbols = platform::path_to_utf8(own.symbols.filename());
  struct Case {
    const char* name;
    std::map<std::string, fs::path> windows_fonts;
    std::vector<std::string> proportional, monospace;  // the merge order of each family
  };
  // In the expected chains, the system symbol and emoji files follow the Windows text face, and
  // our text face and symbol font come after them. When no Windows text face exists for a family,
  // our face leads that family.
  const Case cases[] = {
      {"every Windows font",
       {{"segoeui.ttf", own.proportional},
        {"consola.ttf", own.monospace},
        {"seguisym.ttf", own.symbols},
        {"seguiemj.ttf", own.symbols}},
       {"segoeui.ttf", "seguisym.ttf", "seguiemj.ttf", own_face, own_symbols},
       {"consola.ttf", "seguisym.ttf", "seguiemj.ttf", own_mono, own_symbols}},
      {"no text faces: ours head the families",
       {{"seguisym.ttf", own.symbols}, {"seguiemj.ttf", own.symbols}},
       {own_face, "seguisym.ttf", "seguiemj.ttf", own_symbols},
       {own_mono, "seguisym.ttf", "seguiemj.ttf", own_symbols}},
      {"no emoji font",
       {{"segoeui.ttf", own.proportional}, {"seguisym.ttf", own.symbols}},
       {"segoeui.ttf", "seguisym.ttf", own_face, own_symbols},
       {own_mono, "seguisym.ttf", own_symbols}},
      {"no Windows fonts", {}, {own_face, own_symbols}, {own_mono, own_symbols}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_windows_folder(dir.path(), c.windows_fonts);
    // Only SystemRoot is set, and it points at the case's folder. For "no Windows fonts" that
    // folder holds an empty Fonts folder.
    EnvOverride root_env("SystemRoot", platform::path_to_utf8(dir.path()));
    ImFontAtlas atlas;
    const FontSet set = build_fonts(atlas, find_font_files(), labels::all());
    // Every text size of the proportional family must have the same chain, not only the body size.
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
      EXPECT_EQ(chain(atlas, set.proportional[i]), c.proportional) << "size " << i;
    }
    EXPECT_EQ(chain(atlas, set.monospace), c.monospace);
  }
}

TEST_F(FontFallback, TheAtlasHoldsEachFontFileOnce) {
  // Segoe UI Emoji alone is several megabytes: a copy per family and size would be hundreds.
  make_windows_folder(temp.path(), {{"segoeui.ttf", own.proportional},
                                    {"seguisym.ttf", own.symbols},
                                    {"seguiemj.ttf", own.symbols}});
  EnvOverride root_env("SystemRoot", platform::path_to_utf8(temp.path()));
  ImFontAtlas atlas;
  build_fonts(atlas, find_font_files(), labels::all());
  // copies collects, for each file name, the distinct data buffers loaded from it. owners counts,
  // for each buffer, the configs that tell the atlas to free it.
  std::map<std::string, std::set<const void*>> copies;  // file name -> its buffers
  std::map<const void*, int> owners;
  for (const ImFontConfig& config : atlas.ConfigData) {
    const std::string name = config.Name;
    copies[name.substr(0, name.find(','))].insert(config.FontData);
    owners[config.FontData] += config.FontDataOwnedByAtlas ? 1 : 0;
  }
  // The three Windows files plus our own fonts give at least five names, so the checks below
  // cannot pass on a nearly empty atlas.
  EXPECT_GE(copies.size(), 5u);
  for (const auto& [name, buffers] : copies) EXPECT_EQ(buffers.size(), 1u) << name;
  // Exactly one owner per buffer means the atlas frees each buffer once, neither leaking it nor
  // freeing it twice.
  for (const auto& [buffer, count] : owners) EXPECT_EQ(count, 1) << "freed once";
}

TEST_F(FontFallback, AFileThatIsNoFontIsLeftOut) {
  make_windows_folder(temp.path(), {{"segoeui.ttf", own.proportional}});
  // A file with the symbol font's name but plain text content. The build must leave it out, and
  // the chain goes straight from the Windows text face to our own fonts.
  write_text(temp.path() / "Fonts" / "seguisym.ttf", "not a font");
  EnvOverride root_env("SystemRoot", platform::path_to_utf8(temp.path()));
  ImFontAtlas atlas;
  const FontSet set = build_fonts(atlas, find_font_files(), labels::all());
  const std::vector<std::string> expected = {"segoeui.ttf",
                                             platform::path_to_utf8(own.proportional.filename()),
                                             platform::path_to_utf8(own.symbols.filename())};
  EXPECT_EQ(chain(atlas, set.proportional[static_cast<int>(TextSize::Body)]), expected);
  // The atlas must still build with the bad file present.
  EXPECT_TRUE(atlas.IsBuilt());
}

TEST_F(FontFallback, EmojiImagesComeFromTheSystemFontsFirst) {
  constexpr char32_t rocket = 0x1F680;
  constexpr std::uint32_t red = 0xFF0000, blue = 0x0000FF;
  // A layered colour font like Segoe UI Emoji: the rocket in red under a blue bullet.
  const unsigned bullet = glyph_index(own.symbols, 0x25CF);
  const unsigned rocket_glyph = glyph_index(own.symbols, rocket);
  // Index 0 is the missing glyph. The layered font cannot be built without both glyphs, so the
  // test stops here.
  ASSERT_NE(bullet, 0u);
  ASSERT_NE(rocket_glyph, 0u);
  // The layered font takes the Windows emoji file name but sits outside any Fonts folder, because
  // the cases pass paths to build_fonts directly.
  const fs::path layered = temp.path() / "seguiemj.ttf";
  write_text(layered, with_colour_layers(read_text(own.symbols), rocket_glyph,
                                         {{rocket_glyph, red}, {bullet, blue}}));

  // Layers means red and blue layers in a colour glyph. Colour means a colour glyph without both
  // layer colours. Monochrome means a glyph that is not coloured, and Nothing means no emoji is
  // drawn.
  enum class Drawn { Layers, Colour, Monochrome, Nothing };
  struct Case {
    const char* name;
    std::optional<fs::path> system_emoji, color_emoji, system_symbols, symbols;
    Drawn drawn;
  };
  const Case cases[] = {
      {"the system's layered colour font", layered, std::nullopt, std::nullopt, std::nullopt,
       Drawn::Layers},
      {"the system's before ours", layered, own.color_emoji, own.symbols, own.symbols,
       Drawn::Layers},
      {"ours when the system's has no colour", own.symbols, own.color_emoji, std::nullopt,
       std::nullopt, Drawn::Colour},
      {"the system's symbol font without colour fonts", std::nullopt, std::nullopt, own.symbols,
       std::nullopt, Drawn::Monochrome},
      {"our symbol font without colour fonts", std::nullopt, std::nullopt, std::nullopt,
       own.symbols, Drawn::Monochrome},
      {"no font with the emoji", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       Drawn::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A FontFiles built by hand, so only the fonts each case names are offered. The proportional
    // face is always given.
    FontFiles files;
    files.proportional = own.proportional;
    files.system_emoji = c.system_emoji;
    files.color_emoji = c.color_emoji;
    files.system_symbols = c.system_symbols;
    files.symbols = c.symbols;
    ImFontAtlas atlas;
    // The one label starts with the rocket, so `stand_ins` must hold exactly one entry, the
    // rocket's.
    const FontSet set = build_fonts(atlas, files, {"\xF0\x9F\x9A\x80  Close & Launch App"});
    ASSERT_EQ(set.stand_ins.size(), 1u);
    const ImFont* body = set.proportional[static_cast<int>(TextSize::Body)];
    // The emoji is looked up through the character it is mapped to in `stand_ins`, not through its
    // own code point. at() throws if the rocket was not mapped.
    const ImFontGlyph* glyph =
        body->FindGlyphNoFallback(static_cast<ImWchar>(set.stand_ins.at(rocket)));
    // No offered font holds the rocket, so no emoji glyph is drawn, and only the count is checked.
    if (c.drawn == Drawn::Nothing) {
      EXPECT_EQ(set.emoji_drawn, 0);
      continue;
    }
    ASSERT_NE(glyph, nullptr);
    // Colored is set for glyphs taken from a colour font, whether layered or not.
    EXPECT_EQ(glyph->Colored != 0, c.drawn != Drawn::Monochrome);
    const auto colours = drawn_colours(atlas, *glyph);
    const bool layers = colours.count(red) && colours.count(blue);
    EXPECT_EQ(layers, c.drawn == Drawn::Layers);
    if (c.drawn == Drawn::Layers) {
      // Drawn at the text size, not from a bitmap strike.
      EXPECT_NEAR(glyph->Y1 - glyph->Y0, body->FontSize, body->FontSize / 2);
    }
  }
}

// Localised Windows messages and adapter names: Cyrillic (with Ukrainian and Kazakh letters),
// Greek with accents, Latin Extended-A and -B, Vietnamese.
const char* const outside_texts[] = {
    "Ошибка: доступ запрещён",  "Ґаджет Ї Қазақстан Ә", "Σφάλμα: η πρόσβαση απαγορεύεται",
    "Połączenie sieciowe Łódź", "Rețea Ștefan ǅ",       "Đặt lại kết nối mạng Ẩ",
};

// Every face that can show text from outside the program must cover each non-blank character of
// these samples.
TEST(FontRanges, OutsideTextsHaveGlyphsInTheFontsThatShowThem) {
  ImFontAtlas atlas;
  const FontSet set = build_fonts(atlas, find_font_files(), labels::all());
  const auto body = static_cast<int>(TextSize::Body), status = static_cast<int>(TextSize::Status),
             small = static_cast<int>(TextSize::Small);
  const std::pair<const char*, ImFont*> showing[] = {
      {"body", set.proportional[body]},
      {"status", set.proportional[status]},
      {"bold body", set.bold[body]},
      {"bold status", set.bold[status]},
      {"small (failed step's error)", set.proportional[small]},
      {"monospace", set.monospace},
      {"monospace bold", set.monospace_bold}};
  for (const auto& [name, font] : showing) {
    SCOPED_TRACE(name);
    ASSERT_NE(font, nullptr);
    for (const char* text : outside_texts) {
      for (char32_t c : code_points(text)) {
        if (c == ' ') continue;
        // FindGlyphNoFallback returns null instead of the fallback glyph, so a missing character
        // shows up as a failure rather than being replaced.
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "no glyph for U+" << std::hex << static_cast<unsigned>(c) << " in \"" << text
            << "\"";
      }
    }
  }
  // The program's own labels need none of them: the other sizes stay small.
  const ImFont* title = set.proportional[static_cast<int>(TextSize::Title)];
  // The title size is checked both ways: the missing letters show the extra ranges are not loaded
  // for every size, and the e acute shows Latin-1 is still there.
  EXPECT_EQ(title->FindGlyphNoFallback(0x0416), nullptr);  // Cyrillic Zhe
  EXPECT_EQ(title->FindGlyphNoFallback(0x03A3), nullptr);  // Greek Sigma
  EXPECT_NE(title->FindGlyphNoFallback(0x00E9), nullptr);  // e acute
}

TEST(FontScale, EveryFontAndEmojiImageIsRasterisedAtTheScale) {
  const FontFiles files = find_font_files();
  ImFontAtlas plain_atlas;
  const FontSet plain = build_fonts(plain_atlas, files, labels::all());
  // Without a scale argument, build_fonts rasterises at 1. The scaled builds are compared against
  // this one.
  EXPECT_EQ(plain.scale, 1.0f);
  for (float scale : {1.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    ImFontAtlas atlas;
    const FontSet set = build_fonts(atlas, files, labels::all(), scale);
    EXPECT_EQ(set.scale, scale);
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
      // Each size must be its points times the scale; a size of 10 points at 1.5 is built at 15
      // pixels.
      EXPECT_FLOAT_EQ(set.proportional[i]->FontSize, text_size_points[i] * scale);
      // Bold exists only for some sizes, so null entries are skipped.
      if (set.bold[i]) {
        EXPECT_FLOAT_EQ(set.bold[i]->FontSize, text_size_points[i] * scale);
      }
    }
    EXPECT_FLOAT_EQ(set.monospace->FontSize, plain.monospace->FontSize * scale);
    // Letters and emoji images grow with the scale (up to a pixel of rounding).
    const ImFont* body = set.proportional[static_cast<int>(TextSize::Body)];
    const ImFont* plain_body = plain.proportional[static_cast<int>(TextSize::Body)];
    // Scaling must not change how many emoji are drawn.
    EXPECT_EQ(set.emoji_drawn, plain.emoji_drawn);
    std::vector<ImWchar> characters = {'H', 'W'};
    // Only emoji that the unscaled body font actually has are compared. They are added to two
    // letters so that both text and images are checked.
    for (const auto& [cp, stand_in] : set.stand_ins) {
      if (plain_body->FindGlyphNoFallback(static_cast<ImWchar>(stand_in)))
        characters.push_back(static_cast<ImWchar>(stand_in));
    }
    // More than the two letters means at least one emoji image was drawn at both scales.
    ASSERT_GT(characters.size(), 2u) << "no emoji drawn";
    for (ImWchar c : characters) {
      SCOPED_TRACE(static_cast<unsigned>(c));
      const ImFontGlyph* small = plain_body->FindGlyphNoFallback(c);
      const ImFontGlyph* large = body->FindGlyphNoFallback(c);
      ASSERT_NE(small, nullptr);
      ASSERT_NE(large, nullptr);
      // Height and advance must grow with the scale, within one pixel plus the scale. At scale 2,
      // a glyph 10 pixels tall at scale 1 may be 17 to 23 pixels tall.
      EXPECT_NEAR(large->Y1 - large->Y0, (small->Y1 - small->Y0) * scale, 1.0f + scale);
      EXPECT_NEAR(large->AdvanceX, small->AdvanceX * scale, 1.0f + scale);
    }
  }
}

}  // namespace
}  // namespace deskforge::ui
