#include "app/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>

#include "platform/platform.h"

namespace deskforge::ui {

namespace {

namespace fs = std::filesystem;

constexpr char16_t first_stand_in = 0xE000;
constexpr float monospace_size = 11.5f;

// Characters the labels use beyond Latin: punctuation, arrows, technical and geometric
// shapes, dingbats and symbols.
const ImWchar glyph_ranges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF,
                                0x25A0, 0x27BF, 0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0};

bool readable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

std::optional<fs::path> first_readable(std::initializer_list<fs::path> candidates) {
  for (const auto& path : candidates) {
    if (readable(path)) return path;
  }
  return std::nullopt;
}

// Decodes UTF-8 (valid input assumed; bad bytes are skipped).
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (len == 0 || i + len > text.size()) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One emoji image, straight (not premultiplied) RGBA, placed relative to the baseline.
struct EmojiImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  float top = 0;  // pixels above the baseline
  float advance = 0;
  bool colored = false;
};

class EmojiRasterizer {
 public:
  EmojiRasterizer(const FontFiles& files) {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    if (files.color_emoji) open(*files.color_emoji, color_);
    if (files.symbols) open(*files.symbols, mono_);
  }
  ~EmojiRasterizer() {
    if (color_) FT_Done_Face(color_);
    if (mono_) FT_Done_Face(mono_);
    if (library_) FT_Done_FreeType(library_);
  }

  std::optional<EmojiImage> render(char32_t cp, float size) {
    if (auto image = render_color(cp, size)) return image;
    return render_mono(cp, size);
  }

 private:
  void open(const fs::path& path, FT_Face& face) {
    if (FT_New_Face(library_, path.string().c_str(), 0, &face) != 0) face = nullptr;
  }

  std::optional<EmojiImage> render_color(char32_t cp, float size) {
    if (!color_ || !FT_HAS_COLOR(color_) || color_->num_fixed_sizes == 0) return std::nullopt;
    if (FT_Get_Char_Index(color_, cp) == 0) return std::nullopt;
    if (FT_Select_Size(color_, 0) != 0 || FT_Load_Char(color_, cp, FT_LOAD_COLOR) != 0)
      return std::nullopt;
    const FT_Bitmap& bitmap = color_->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0) return std::nullopt;
    // The colour font holds one large bitmap strike; scale it down to the text size.
    // The strike's bitmaps are taller than its em; fit them to the text size instead.
    const float scale = 1.1f * size / static_cast<float>(std::max(bitmap.rows, 1u));
    EmojiImage image;
    image.colored = true;
    image.width = std::max(1, static_cast<int>(std::lround(bitmap.width * scale)));
    image.height = std::max(1, static_cast<int>(std::lround(bitmap.rows * scale)));
    image.top = color_->glyph->bitmap_top * scale;
    image.advance = std::round(color_->glyph->advance.x / 64.0f * scale);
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
        if (n == 0 || a == 0) continue;
        // Premultiplied in the font; the atlas wants straight alpha.
        const auto channel = [&](double c) {
          return static_cast<std::uint32_t>(std::min(255.0, c * 255.0 / a));
        };
        const auto alpha = static_cast<std::uint32_t>(a / n);
        image.pixels[static_cast<std::size_t>(y) * image.width + x] =
            channel(r) | (channel(g) << 8) | (channel(b) << 16) | (alpha << 24);
      }
    }
    return image;
  }

  std::optional<EmojiImage> render_mono(char32_t cp, float size) {
    if (!mono_ || FT_Get_Char_Index(mono_, cp) == 0) return std::nullopt;
    if (FT_Set_Pixel_Sizes(mono_, 0, static_cast<FT_UInt>(std::lround(size))) != 0)
      return std::nullopt;
    if (FT_Load_Char(mono_, cp, FT_LOAD_RENDER) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = mono_->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return std::nullopt;
    EmojiImage image;
    image.width = std::max(1, static_cast<int>(bitmap.width));
    image.height = std::max(1, static_cast<int>(bitmap.rows));
    image.top = static_cast<float>(mono_->glyph->bitmap_top);
    image.advance = std::round(mono_->glyph->advance.x / 64.0f);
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
  FT_Face color_ = nullptr;
  FT_Face mono_ = nullptr;
};

ImFont* add_font(ImFontAtlas& atlas, float size, const std::optional<fs::path>& first,
                 const std::optional<fs::path>& own, const std::optional<fs::path>& symbols) {
  ImFontConfig config;
  config.OversampleH = 2;
  ImFont* font = nullptr;
  // The first font found heads the family; the others fill the characters it lacks.
  for (const auto* path : {&first, &own, &symbols}) {
    if (!*path) continue;
    config.MergeMode = font != nullptr;
    ImFont* added =
        atlas.AddFontFromFileTTF((*path)->string().c_str(), size, &config, glyph_ranges);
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
  if (readable("C:\\Windows\\Fonts\\segoeui.ttf"))
    files.system_proportional = "C:\\Windows\\Fonts\\segoeui.ttf";
  if (readable("C:\\Windows\\Fonts\\consola.ttf"))
    files.system_monospace = "C:\\Windows\\Fonts\\consola.ttf";
  if (readable("C:\\Windows\\Fonts\\segoeuib.ttf"))
    files.system_bold = "C:\\Windows\\Fonts\\segoeuib.ttf";
  if (readable("C:\\Windows\\Fonts\\consolab.ttf"))
    files.system_monospace_bold = "C:\\Windows\\Fonts\\consolab.ttf";
  const fs::path own = platform::work_folder() / "fonts";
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

FontSet build_fonts(ImFontAtlas& atlas, const FontFiles& files,
                    const std::vector<std::string_view>& texts) {
  FontSet set;
  // Every emoji above U+FFFF that the labels contain gets a stand-in.
  std::set<char32_t> astral;
  for (auto text : texts) {
    for (char32_t cp : code_points(text)) {
      if (cp > 0xFFFF) astral.insert(cp);
    }
  }
  char16_t next = first_stand_in;
  for (char32_t cp : astral) set.stand_ins[cp] = next++;

  for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
    set.proportional[i] = add_font(atlas, text_size_points[i], files.system_proportional,
                                   files.proportional, files.symbols);
  }
  set.monospace =
      add_font(atlas, monospace_size, files.system_monospace, files.monospace, files.symbols);
  // The bold faces of the "strong" texts, where a bold font is found; else the regular ones.
  if (files.system_bold || files.bold) {
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
      set.bold[i] =
          add_font(atlas, text_size_points[i], files.system_bold, files.bold, files.symbols);
    }
  }
  if (files.system_monospace_bold || files.monospace_bold) {
    set.monospace_bold = add_font(atlas, monospace_size, files.system_monospace_bold,
                                  files.monospace_bold, files.symbols);
  }

  // Emoji images, one per stand-in and font, registered as custom glyph rectangles.
  struct Pending {
    ImFont* font;
    char16_t stand_in;
    int rect;
    EmojiImage image;
  };
  std::vector<Pending> pending;
  {
    EmojiRasterizer rasterizer(files);
    // Sizes come from our table: the atlas fills in the fonts' own sizes only when it builds.
    std::vector<std::pair<ImFont*, float>> fonts;
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i)
      fonts.emplace_back(set.proportional[i], text_size_points[i]);
    fonts.emplace_back(set.monospace, monospace_size);
    for (int i = 0; i < static_cast<int>(TextSize::Count); ++i) {
      if (set.bold[i]) fonts.emplace_back(set.bold[i], text_size_points[i]);
    }
    if (set.monospace_bold) fonts.emplace_back(set.monospace_bold, monospace_size);
    for (auto [font, size] : fonts) {
      for (const auto& [cp, stand_in] : set.stand_ins) {
        auto image = rasterizer.render(cp, size);
        if (!image) continue;
        const int rect =
            atlas.AddCustomRectFontGlyph(font, static_cast<ImWchar>(stand_in), image->width,
                                         image->height, image->advance + 1.0f);
        pending.push_back({font, stand_in, rect, std::move(*image)});
      }
    }
  }

  atlas.Build();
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
  return set;
}

std::string shown(const FontSet& fonts, std::string_view text) {
  // Fast path: no four-byte sequence, nothing to replace.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return (static_cast<unsigned char>(c) & 0xF8) == 0xF0; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : code_points(text)) {
    auto it = fonts.stand_ins.find(cp);
    append_utf8(out, it != fonts.stand_ins.end() ? static_cast<char32_t>(it->second) : cp);
  }
  return out;
}

}  // namespace deskforge::ui
