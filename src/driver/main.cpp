// Driver layer: the entry of the upgrader executable.
#include "device/lcd.h"
#include "driver/upgrader.h"

int main(int argc, char **argv) {
    // The phone draws on the byte-wise path; the single-pixel reference stays
    // for the tests that prove the two identical.
    g_lcd_fast_path = 1;
    return upgrader_main(argc, argv);
}
