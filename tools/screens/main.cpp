// screens: shows a 1056-byte LCD canvas as a PNG or as terminal art.
//
//   screens png CANVAS -o OUT.png [--scale N]   write a scaled PNG
//   screens term CANVAS [--frame]               print 32 lines of half blocks
//
// Exit status: 0 done, 1 the output could not be written, 2 usage or input error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "common/cli.h"
#include "screens/screens.h"

int main(int argc, char **argv) {
    CLI::App app{
        "Show an upgrader LCD canvas (1056 bytes, 132 x 64 pixels) as a PNG or as "
        "terminal art."};
    app.require_subcommand(1);
    bool quiet =
        false;  // screens prints only what is asked for; -q is taken as every tool takes it
    toolcli::setup(app, "screens", &quiet);

    std::string canvas_path;
    std::string png_path;
    int scale = screens::kDefaultScale;
    bool frame = false;

    CLI::App *png =
        app.add_subcommand("png", "Write the canvas as a scaled PNG drawn like the panel");
    png->add_option("canvas", canvas_path, "canvas file (1056 bytes)")->required();
    png->add_option("-o,--output", png_path, "PNG file to write");
    // The PNG file as a second positional still works, as it did before -o.
    png->add_option("output", png_path, "PNG file to write (the same as -o)");
    toolcli::add_whole_number<int>(png, "--scale", scale, "screen pixels per LCD pixel", 1,
                                   screens::kMaxScale);

    CLI::App *term = app.add_subcommand("term", "Print the canvas as 32 lines of half blocks");
    term->add_option("canvas", canvas_path, "canvas file (1056 bytes)")->required();
    term->add_flag("--frame", frame, "draw a box around the picture");

    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }

    if (*png && png_path.empty()) {
        return toolcli::fail(toolcli::kExitUsage,
                             "png: give the PNG file to write with -o (see --help)");
    }
    std::string error;
    auto canvas = screens::read_canvas(canvas_path, &error);
    if (!canvas) {
        std::cerr << "screens: " << error << " (give a canvas file of 1056 bytes)\n";
        return 2;
    }
    if (*png) {
        if (!screens::write_png(png_path, *canvas, scale, &error)) {
            std::cerr << "screens: " << error << "\n";
            return 1;
        }
        return 0;
    }
    std::cout << screens::to_terminal(*canvas, frame);
    return std::cout ? 0 : 1;
}
