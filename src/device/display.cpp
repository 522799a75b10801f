// Device layer: the LCD frame-buffer connection and refresh hooks, and the
// LED and backlight requests of the misc device. Each misc request opens the
// device, sends one request and closes it again.
#include "device/display.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/lcd.h"
#include "support/bytes_equal.h"
#include "support/fdio.h"
#include "support/le.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/unique_fd.h"

int fb_fd = -1;
void *fb_buf = nullptr;
unsigned char fix_info[FB_FIX_INFO_SIZE] = {};
unsigned char var_info[FB_VAR_INFO_SIZE] = {};
const char *g_fb_device_path = "/dev/fb0";

namespace {

constexpr const char *kMiscDevice = "/dev/misc0";

// The panel keeps the last picture it was given. The canvas copies into
// g_panel_picture; a refresh sends it only when it differs from g_panel_sent.
struct PanelState {
    unsigned char picture[LCD_BUFFER_SIZE] = {};  // frame buffer handed to the canvas
    unsigned char sent[LCD_BUFFER_SIZE] = {};     // last picture the panel accepted
    bool have_sent = false;                       // sent holds a picture
    bool write_failed = false;                    // the last transfer failed (logged once)
    std::uint32_t serial = 0;                     // devctrl_panel_serial()
};
PanelState g_panel;

int misc_read(unsigned long request, const char *name) {
    UniqueFd fd(::open(kMiscDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        rl_log_err("open misc ioctl device failed.");
        return 0;
    }
    int value = 0;
    if (::ioctl(fd.get(), request, &value) < 0) {
        rl_log_err("IOCTL %s failed.", name);
        return 0;
    }
    return value;
}

int misc_write(unsigned long request, const char *name, int value) {
    UniqueFd fd(::open(kMiscDevice, O_RDWR | O_CLOEXEC));
    if (!fd) {
        rl_log_err("open misc ioctl device failed.");
        return -1;
    }
    // The argument word is passed through to the driver unchanged.
    if (::ioctl(fd.get(), request, static_cast<unsigned long>(static_cast<unsigned int>(value))) <
        0) {
        rl_log_err("IOCTL %s failed.", name);
        return -1;
    }
    return 0;
}

}  // namespace

int devctrl_open_lcd(void **framebuffer) {
    if (fb_buf != nullptr) {
        // Already connected: report success. (The address itself does not fit
        // an int on every platform and could read as a failure.)
        rl_log_info("devctrl_open_lcd is already open.");
        if (framebuffer != nullptr) {
            *framebuffer = fb_buf;
        }
        return 1;
    }
    int fd = ::open(g_fb_device_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // No panel: the screens are drawn into the canvas only.
        return 0;
    }
    fb_fd = fd;
    fb_buf = g_panel.picture;
    std::memset(fix_info, 0, sizeof fix_info);
    std::memset(var_info, 0, sizeof var_info);
    le::put32(std::span<std::uint8_t>(fix_info), FB_FIX_SMEM_LEN_OFFSET, LCD_BUFFER_SIZE);
    g_panel.have_sent = false;
    g_panel.write_failed = false;
    ++g_panel.serial;
    if (framebuffer != nullptr) {
        *framebuffer = fb_buf;
    }
    rl_log_info("devctrl_open_lcd: panel %s connected.", g_fb_device_path);
    return 0;
}

void devctrl_close_lcd() {
    if (fb_buf == nullptr) {
        rl_log_info("devctrl_close_lcd is already closed.");
        return;
    }
    if (fb_fd >= 0) {
        ::close(fb_fd);
    }
    fb_fd = -1;
    fb_buf = nullptr;
    g_panel.have_sent = false;
    ++g_panel.serial;
}

int devctrl_refresh_lcd() {
    if (fb_fd < 0 || fb_buf == nullptr) {
        return 0;
    }
    if (g_panel.have_sent && bytes_equal(g_panel.sent, fb_buf, LCD_BUFFER_SIZE)) {
        return 0;
    }
    ++g_panel.serial;
    if (pwrite_full(fb_fd, fb_buf, LCD_BUFFER_SIZE, 0) != LCD_BUFFER_SIZE) {
        if (!g_panel.write_failed) {
            rl_log_err("write %s failed: %s", g_fb_device_path, std::strerror(errno));
        }
        g_panel.write_failed = true;
        return 0;
    }
    std::memcpy(g_panel.sent, fb_buf, LCD_BUFFER_SIZE);
    g_panel.have_sent = true;
    g_panel.write_failed = false;
    return 0;
}

std::uint32_t devctrl_panel_serial() {
    return g_panel.serial;
}

bool devctrl_panel_current() {
    return fb_fd < 0 || fb_buf == nullptr || (g_panel.have_sent && !g_panel.write_failed);
}

int devctrl_refresh_lcd_Basalt() {
    const char *cmd = "echo \"1\" >/proc/glcd/refresh";
    return run_shell(cmd);
}

int devctrl_get_led() {
    return misc_read(MISC_IOCG_LED, "MISC_IOCG_LED");
}
int devctrl_set_led(int value) {
    return misc_write(MISC_IOCS_LED, "MISC_IOCS_LED", value);
}
int devctrl_set_led_ex(int) {
    return 0;
}
int devctrl_get_bklight() {
    return misc_read(MISC_IOCG_BKLIGHT, "MISC_IOCG_BKLIGHT");
}
int devctrl_set_bklight(int value) {
    return misc_write(MISC_IOCS_BKLIGHT, "MISC_IOCS_BKLIGHT", value);
}
int devctrl_set_ext_led(int value) {
    return misc_write(MISC_IOCS_EXT_LED, "MISC_IOCS_EXT_LED", value);
}

int devctrl_flush_fbdata(const void *data, int len) {
    if (data == nullptr || len < 0) {
        return -1;
    }
    ++g_panel.serial;  // the panel shows these bytes from now on, or part of them
    UniqueFd fd(::open(g_fb_device_path, O_RDWR | O_CLOEXEC));
    if (!fd) {
        rl_log_err("open glcd refresh procfs device failed.");
        return -1;
    }
    if (write_full(fd.get(), data, static_cast<std::size_t>(len)) !=
        static_cast<std::size_t>(len)) {
        rl_log_err("WRITE GLCD_REFRESH_DEV failed.");
        return -1;
    }
    return 0;
}
