#include "app/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace deskforge::ui {

namespace {

namespace fs = std::filesystem;

constexpr char16_t first_stand_in = 0xE000;
constexpr float monospace_size = 11.5f;

// Characters the labels use beyond Latin: punctuation, arrows, technical and geometric
// shapes, dingbats and symbols.
const ImWchar glyph_ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF,
                                0x25A0, 0x27BF, 0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0};
// The same plus the scripts of localised Windows messages and adapter names: Latin Extended-A
// and -B, Greek, Cyrillic and Latin Extended Additional.
const ImWchar outside_text_ranges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x1E00,
                                       0x1EFF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF,
                                       0x25A0, 0x27BF, 0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0};

bool shows_outside_text(TextSize size) {
  // Small carries the step-failure dialog's error text.
  return size == TextSize::Body || size == TextSize::Status || size == TextSize::Small;
}

// Fonts are read with the C++ streams, not the platform's files: a font in the system's fonts
// folder may be a reparse point (a compressed system file) or held open by the font cache,
// and either would make the platform's strict opening skip it.
bool readable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

std::optional<std::vector<unsigned char>> read_font_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

// The folder of the Windows installation, when there is one.
std::optional<std::string> windows_folder() {
  for (const char* name : {"SystemRoot", "WINDIR"}) {
    auto value = platform::env_value(name);
    if (value && !value->empty()) return value;
  }
  return platform::default_windows_folder();
}

std::optional<fs::path> first_readable(std::initializer_list<fs::path> candidates) {
  for (const auto& path : candidates) {
    if (readable(path)) return path;
  }
  return std::nullopt;
}

// One emoji image, straight (not premultiplied) RGBA, placed relative to the baseline.
struct EmojiImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  float top = 0;  // pixels above the baseline
  float advance = 0;
  bool colored = false;
};

// A premultiplied BGRA sum over `n` pixels as one straight RGBA pixel.
std::uint32_t straight_rgba(double b, double g, double r, double a, int n) {
  if (n == 0 || a == 0) return 0;
  const auto channel = [&](double c) {
    return static_cast<std::uint32_t>(std::min(255.0, c * 255.0 / a));
  };
  const auto alpha = static_cast<std::uint32_t>(a / n);
  return channel(r) | (channel(g) << 8) | (channel(b) << 16) | (alpha << 24);
}

// A font face read whole into memory (FreeType keeps reading from the buffer).
struct Face {
  std::vector<unsigned char> bytes;
  FT_Face face = nullptr;
};

class EmojiRasterizer {
 public:
  // Colour images come from the system's emoji font, then ours; monochrome ones from the
  // system's symbol font, then ours.
  explicit EmojiRasterizer(const FontFiles& files) {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    for (const auto* path : {&files.system_emoji, &files.color_emoji}) open(*path, color_);
    for (const auto* path : {&files.system_symbols, &files.symbols}) open(*path, mono_);
  }
  ~EmojiRasterizer() {
    for (auto* faces : {&color_, &mono_}) {
      for (auto& f : *faces) FT_Done_Face(f.face);
    }
    if (library_) FT_Done_FreeType(library_);
  }
  EmojiRasterizer(const EmojiRasterizer&) = delete;
  EmojiRasterizer& operator=(const EmojiRasterizer&) = delete;

  std::optional<EmojiImage> render(char32_t cp, float size) {
    for (auto& f : color_) {
      if (auto image = render_color(f.face, cp, size)) return image;
    }
    for (auto& f : mono_) {
      if (auto image = render_mono(f.face, cp, size)) return image;
    }
    return std::nullopt;
  }

 private:
  void open(const std::optional<fs::path>& path, std::vector<Face>& faces) {
    if (!library_ || !path) return;
    auto bytes = read_font_file(*path);
    if (!bytes) return;
    Face f{std::move(*bytes)};
    if (FT_New_Memory_Face(library_, f.bytes.data(), static_cast<FT_Long>(f.bytes.size()), 0,
                           &f.face) != 0)
      return;
    faces.push_back(std::move(f));  // the buffer moves with its data pointer unchanged
  }

  std::optional<EmojiImage> render_color(FT_Face face, char32_t cp, float size) {
    if (!FT_HAS_COLOR(face) || FT_Get_Char_Index(face, cp) == 0) return std::nullopt;
    return face->num_fixed_sizes > 0 ? render_strike(face, cp, size)
                                     : render_layers(face, cp, size);
  }

  // A font of colour layers (COLR/CPAL): FreeType blends the layers into one BGRA image at
  // the text size.
  std::optional<EmojiImage> render_layers(FT_Face face, char32_t cp, float size) {
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::lround(size))) != 0 ||
        FT_Load_Char(face, cp, FT_LOAD_COLOR | FT_LOAD_RENDER) != 0)
      return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    // A glyph without layers comes out grey: left to the monochrome fonts.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0)
      return std::nullopt;
    EmojiImage image;
    image.colored = true;
    image.width = static_cast<int>(bitmap.width);
    image.height = static_cast<int>(bitmap.rows);
    image.top = static_cast<float>(face->glyph->bitmap_top);
    image.advance = std::round(face->glyph->advance.x / 64.0f);
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      const unsigned char* row = bitmap.buffer + y * bitmap.pitch;
      for (int x = 0; x < image.width; ++x) {
        const unsigned char* px = row + x * 4;
        image.pixels[static_cast<std::size_t>(y) * image.width + x] =
            straight_rgba(px[0], px[1], px[2], px[3], 1);
      }
    }
    return image;
  }

  // A font of colour bitmaps: one large strike, scaled down to the text size.
  std::optional<EmojiImage> render_strike(FT_Face face, char32_t cp, float size) {
    if (FT_Select_Size(face, 0) != 0 || FT_Load_Char(face, cp, FT_LOAD_COLOR) != 0)
      return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0) return std::nullopt;
    // The strike's bitmaps are taller than its em; fit them to the text size instead.
    const float scale = 1.1f * size / static_cast<float>(std::max(bitmap.rows, 1u));
    EmojiImage image;
    image.colored = true;
    image.width = std::max(1, static_cast<int>(std::lround(bitmap.width * scale)));
    image.height = std::max(1, static_cast<int>(std::lround(bitmap.rows * scale)));
    image.top = face->glyph->bitmap_top * scale;
    image.advance = std::round(face->glyph->advance.x / 64.0f * scale);
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    // Box filter over the source pixels that fall into each target pixel.
    for (int y = 0; y < image.height; ++y) {
      const int sy0 = static_cast<int>(y / scale),
                sy1 = std::max(sy0 + 1, static_cast<int>((y + 1) / scale));
      for (int x = 0; x < image.width; ++x) {
        const int sx0 = static_cast<int>(x / scale),
                  sx1 = std::max(sx0 + 1, static_cast<int>((x + 1) / scale));
        double b = 0, g = 0, r = 0, a = 0;
        int n = 0;
        for (int sy = sy0; sy < sy1 && sy < static_cast<int>(bitmap.rows); ++sy) {
          const unsigned char* row = bitmap.buffer + sy * bitmap.pitch;
          for (int sx = sx0; sx < sx1 && sx < static_cast<int>(bitmap.width); ++sx) {
            b += row[sx * 4 + 0];
            g += row[sx * 4 + 1];
            r += row[sx * 4 + 2];
            a += row[sx * 4 + 3];
            ++n;
          }
        }
        image.pixels[static_cast<std::size_t>(y) * image.width + x] = straight_rgba(b, g, r, a, n);
      }
    }
    return image;
  }

  std::optional<EmojiImage> render_mono(FT_Face face, char32_t cp, float size) {
    if (FT_Get_Char_Index(face, cp) == 0) return std::nullopt;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::lround(size))) != 0)
      return std::nullopt;
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return std::nullopt;
    EmojiImage image;
    image.width = std::max(1, static_cast<int>(bitmap.width));
    image.height = std::max(1, static_cast<int>(bitmap.rows));
    image.top = static_cast<float>(face->glyph->bitmap_top);
    image.advance = std::round(face->glyph->advance.x / 64.0f);
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    for (unsigned y = 0; y < bitmap.rows; ++y) {
      for (unsigned x = 0; x < bitmap.width; ++x) {
        const std::uint32_t a = bitmap.buffer[y * bitmap.pitch + x];
        image.pixels[y * image.width + x] =
            0x00FFFFFFu | (a << 24);  // white, tinted by the text colour
      }
    }
    return image;
  }

  FT_Library library_ = nullptr;
  std::vector<Face> color_;
  std::vector<Face> mono_;
};

// The font files of the atlas, each read once: every font that uses a file shares one copy,
// which the atlas frees with the first of them. A file FreeType cannot open as a font is left
// out like a missing one (the atlas would fail to build with it).
class AtlasFiles {
 public:
  explicit AtlasFiles(ImFontAtlas& atlas) : atlas_(atlas) {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~AtlasFiles() {
    if (library_) FT_Done_FreeType(library_);
    // Files no font took are still ours.
    for (auto& [path, file] : files_) {
      if (file.data && !file.handed_over) IM_FREE(file.data);
    }
  }
  AtlasFiles(const AtlasFiles&) = delete;
  AtlasFiles& operator=(const AtlasFiles&) = delete;

  bool usable(const fs::path& path) { return load(path).data != nullptr; }

  ImFont* add(const fs::path& path, float size, ImFontConfig config, const ImWchar* ranges) {
    File& file = load(path);
    if (!file.data) return nullptr;
    // Named like the atlas names the fonts it reads itself: file name and pixel size.
    std::snprintf(config.Name, sizeof(config.Name), "%s, %.0fpx",
                  platform::path_to_utf8(path.filename()).c_str(), size);
    // The atlas copies data it does not own; marked as its own, it takes the buffer as it is.
    // Only the first font of a file keeps that mark, so the atlas frees the buffer once, when it
    // clears all its fonts together.
    config.FontDataOwnedByAtlas = true;
    ImFont* font = atlas_.AddFontFromMemoryTTF(file.data, file.size, size, &config, ranges);
    atlas_.ConfigData.back().FontDataOwnedByAtlas = !file.handed_over;
    file.handed_over = true;
    return font;
  }

 private:
  struct File {
    void* data = nullptr;
    int size = 0;
    bool handed_over = false;
  };

  File& load(const fs::path& path) {
    auto [it, added] = files_.try_emplace(path);
    if (!added) return it->second;
    auto bytes = read_font_file(path);
    if (!bytes || bytes->size() > static_cast<std::size_t>(INT32_MAX) || !is_font(*bytes))
      return it->second;
    it->second.size = static_cast<int>(bytes->size());
    it->second.data = IM_ALLOC(bytes->size());
    std::copy(bytes->begin(), bytes->end(), static_cast<unsigned char*>(it->second.data));
    return it->second;
  }

  bool is_font(const std::vector<unsigned char>& bytes) {
    FT_Face face = nullptr;
    if (!library_ || FT_New_Memory_Face(library_, bytes.data(), static_cast<FT_Long>(bytes.size()),
                                        0, &face) != 0)
      return false;
    const bool scalable = FT_IS_SCALABLE(face) && face->num_glyphs > 0;
    FT_Done_Face(face);
    return scalable;
  }

  ImFontAtlas& atlas_;
  FT_Library library_ = nullptr;
  std::map<fs::path, File> files_;
};

// One family at one size: the first font found heads it, the others fill the characters it
// lacks. `system` and `own` are the family's face on Windows and in our own set.
ImFont* add_font(AtlasFiles& atlas_files, ImFontAtlas& atlas, float size,
                 const std::optional<fs::path>& system, const std::optional<fs::path>& own,
                 const FontFiles& files, const ImWchar* ranges) {
  std::vector<fs::path> chain;
  const auto add = [&](const std::optional<fs::path>& path) {
    if (path && atlas_files.usable(*path)) chain.push_back(*path);
  };
  const bool system_face = system && atlas_files.usable(*system);
  add(system_face ? system : own);
  add(files.system_symbols);
  add(files.system_emoji);
  if (system_face) add(own);
  add(files.symbols);

  ImFontConfig config;
  config.OversampleH = 2;
  ImFont* font = nullptr;
  for (const auto& path : chain) {
    config.MergeMode = font != nullptr;
    ImFont* added = atlas_files.add(path, size, config, ranges);
    if (!font) font = added;
  }
  if (!font) {
    ImFontConfig fallback;
    fallback.SizePixels = size;
    font = atlas.AddFontDefault(&fallback);
  }
  return font;
}

}  // namespace

FontFiles find_font_files() {
  FontFiles files;
  if (const auto windows = windows_folder()) {
    const auto probe = [&](std::optional<fs::path>& field, std::string_view name) {
      const fs::path path = platform::windows_path(*windows, {"Fonts", name});
      if (readable(path)) field = path;
    };
    probe(files.system_proportional, "segoeui.ttf");
    probe(files.system_monospace, "consola.ttf");
    probe(files.system_bold, "segoeuib.ttf");
    probe(files.system_monospace_bold, "consolab.ttf");
    probe(files.system_symbols, "seguisym.ttf");
    probe(files.system_emoji, "seguiemj.ttf");
  }
  const fs::path own = platform::program_folder() / "fonts";
  files.bold = first_readable(
      {own / "DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"});
  files.monospace_bold =
      first_readable({own / "DejaVuSansMono-Bold.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"});
  files.proportional =
      first_readable({own / "DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  files.monospace = first_readable(
      {own / "DejaVuSansMono.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"});
  files.symbols = first_readable(
      {own / "Symbola_hint.ttf", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"});
  files.color_emoji = first_readable(
      {own / "NotoColorEmoji.ttf", "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"});
  return files;
}

namespace {

// Pixel sizes: the table's points at the display's scale.
struct PixelSizes {
  float text[static_cast<int>(TextSize::Count)];
  float monospace;
};

PixelSizes pixel_sizes_at(float scale) {
  PixelSizes sizes{};
  for (int i = 0; i < static_cast<int>(TextSize::Count); ++i)
    sizes.text[i] = text_size_points[i] * scale;
  sizes.monospace = monospace_size * scale;
  return sizes;
}

// Every emoji above U+FFFF that the labels contain gets a stand-in.
void assign_stand_ins(FontSet& set, const std::vector<std::string_view>& texts) {
  std::set<char32_t> astral;
  for (auto text : texts) {
    for (char32_t cp : code_points(text)) {
      if (cp > 0xFFFF) astral.insert(cp);
    }
  }
  char16_t next = first_stand_in;
  for (char32_t cp : astral) set.stand_ins[cp] = next++;
}

void add_fonts(ImFontAtlas& atlas, const FontFiles& files, const PixelSizes& sizes, FontSet& set) {
  const auto ranges = [](int i) {
    return shows_outside_text(static_cast<TextSize>(i)) ? outside_text_ranges : glyph_ranges;
  };
  AtlasFiles atlas_files(atlas);
  for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
    set.proportional[i] = add_font(atlas_files, atlas, sizes.text[i], files.system_proportional,
                                   files.proportional, files, ranges(i));
  }
  set.monospace = add_font(atlas_files, atlas, sizes.monospace, files.system_monospace,
                           files.monospace, files, outside_text_ranges);
  // The bold faces of the "strong" texts, where a bold font is found; else the regular ones.
  if ((files.system_bold && atlas_files.usable(*files.system_bold)) ||
      (files.bold && atlas_files.usable(*files.bold))) {
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
      set.bold[i] = add_font(atlas_files, atlas, sizes.text[i], files.system_bold, files.bold,
                             files, ranges(i));
    }
  }
  if ((files.system_monospace_bold && atlas_files.usable(*files.system_monospace_bold)) ||
      (files.monospace_bold && atlas_files.usable(*files.monospace_bold))) {
    set.monospace_bold = add_font(atlas_files, atlas, sizes.monospace, files.system_monospace_bold,
                                  files.monospace_bold, files, outside_text_ranges);
  }
}

// An emoji image waiting for the atlas to be built, in its custom glyph rectangle.
struct PendingEmoji {
  ImFont* font;
  char16_t stand_in;
  int rect;
  EmojiImage image;
};

// Emoji images, one per stand-in and font, registered as custom glyph rectangles.
std::vector<PendingEmoji> add_emoji_rects(ImFontAtlas& atlas, const FontFiles& files,
                                          const PixelSizes& sizes, const FontSet& set) {
  std::vector<PendingEmoji> pending;
  EmojiRasterizer rasterizer(files);
  // Sizes come from our table: the atlas fills in the fonts' own sizes only when it builds.
  std::vector<std::pair<ImFont*, float>> fonts;
  for (int i = 0; i < static_cast<int>(TextSize::Count); ++i)
    fonts.emplace_back(set.proportional[i], sizes.text[i]);
  fonts.emplace_back(set.monospace, sizes.monospace);
  for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
    if (set.bold[i]) fonts.emplace_back(set.bold[i], sizes.text[i]);
  }
  if (set.monospace_bold) fonts.emplace_back(set.monospace_bold, sizes.monospace);
  for (auto [font, size] : fonts) {
    for (const auto& [cp, stand_in] : set.stand_ins) {
      auto image = rasterizer.render(cp, size);
      if (!image) continue;
      const int rect = atlas.AddCustomRectFontGlyph(
          font, static_cast<ImWchar>(stand_in), image->width, image->height, image->advance + 1.0f);
      pending.push_back({font, stand_in, rect, std::move(*image)});
    }
  }
  return pending;
}

// Copies the emoji images into the built atlas and sits each glyph on its font's baseline.
void place_emoji(ImFontAtlas& atlas, const std::vector<PendingEmoji>& pending, FontSet& set) {
  unsigned char* pixels = nullptr;
  int tex_width = 0, tex_height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &tex_width, &tex_height);
  auto* texels = reinterpret_cast<std::uint32_t*>(pixels);
  for (const auto& p : pending) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(p.rect);
    for (int y = 0; y < p.image.height; ++y) {
      std::copy_n(&p.image.pixels[static_cast<std::size_t>(y) * p.image.width], p.image.width,
                  &texels[static_cast<std::size_t>(rect->Y + y) * tex_width + rect->X]);
    }
    // Sit the image on the font's baseline; keep colour emoji untinted.
    auto* glyph =
        const_cast<ImFontGlyph*>(p.font->FindGlyphNoFallback(static_cast<ImWchar>(p.stand_in)));
    if (!glyph) continue;
    // Colour emoji are centred on the capitals (their bitmaps reach well above the text);
    // monochrome glyphs keep their own bearing on the baseline.
    const float cap_centre = p.font->Ascent - 0.33f * p.font->FontSize;
    const float y0 = std::round(p.image.colored ? cap_centre - p.image.height / 2.0f
                                                : p.font->Ascent - p.image.top);
    glyph->Y0 = y0;
    glyph->Y1 = y0 + static_cast<float>(p.image.height);
    glyph->X0 += 0.5f;
    glyph->X1 += 0.5f;
    glyph->Colored = p.image.colored ? 1 : 0;
    glyph->Visible = 1;
    ++set.emoji_drawn;
  }
}

}  // namespace

FontSet build_fonts(ImFontAtlas& atlas, const FontFiles& files,
                    const std::vector<std::string_view>& texts, float scale) {
  FontSet set;
  set.scale = scale;
  assign_stand_ins(set, texts);
  const PixelSizes sizes = pixel_sizes_at(scale);
  add_fonts(atlas, files, sizes, set);
  const std::vector<PendingEmoji> pending = add_emoji_rects(atlas, files, sizes, set);
  // The texture only as tall as its glyphs need: a power-of-two height nearly doubles it.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas.Build();
  place_emoji(atlas, pending, set);
  return set;
}

std::string shown(const FontSet& fonts, std::string_view text) {
  // Fast path: no four-byte sequence and no variation selector, nothing to replace.
  const bool has_selector = text.find("\xEF\xB8\x8E") != std::string_view::npos ||
                            text.find("\xEF\xB8\x8F") != std::string_view::npos;
  if (!has_selector && std::none_of(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xF8) == 0xF0;
      })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : code_points(text)) {
    // U+FE0E and U+FE0F ask for text or emoji presentation; the toolkit draws the one glyph it
    // has for the character before them.
    if (cp == 0xFE0E || cp == 0xFE0F) continue;
    auto it = fonts.stand_ins.find(cp);
    append_utf8(out, it != fonts.stand_ins.end() ? static_cast<char32_t>(it->second) : cp);
  }
  return out;
}

}  // namespace deskforge::ui
