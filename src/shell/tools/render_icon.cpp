// Build-time tool: renders the application's SVG icon as a square PNG of one size, for the
// hicolor sizes that menus and docks use.
//
//   zul_render_icon ICON.svg SIZE OUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zul_render_icon ICON.svg SIZE OUT.png\n";
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size < 8 || size > 1024) {
    std::cerr << "zul_render_icon: size " << argv[2] << " is not 8..1024\n";
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
  if (!pix) {
    std::cerr << "zul_render_icon: " << argv[1] << ": " << (error ? error->message : "?")
              << " (the SVG loader is in librsvg2-common)\n";
    if (error) g_error_free(error);
    return 1;
  }
  const bool ok = gdk_pixbuf_get_width(pix) == size && gdk_pixbuf_get_height(pix) == size &&
                  gdk_pixbuf_save(pix, argv[3], "png", &error, nullptr);
  g_object_unref(pix);
  if (!ok) {
    std::cerr << "zul_render_icon: " << argv[3] << ": " << (error ? error->message : "wrong size")
              << "\n";
    if (error) g_error_free(error);
    return 1;
  }
  return 0;
}
