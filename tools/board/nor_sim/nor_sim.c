// SPDX-License-Identifier: GPL-2.0
/*
 * Board: an 8 MiB NOR chip under the kernel's own MTD stack.
 *
 * The chip's bytes are the memory BAR (BAR 2) of the board's shared-memory
 * PCI device (1af4:1110), which QEMU backs by a host file: the file holds
 * the chip at every instant, the boot loader reads the same bytes, and a
 * power cut (QEMU killed) leaves them as they were at that instant.
 *
 * The chip has 4 KiB erase blocks and a write size of 1; an erase sets 0xFF,
 * a write keeps old & new, as on NOR. Its nine partitions are registered with
 * the MTD core, so mtdchar, the partition layer and mtdblock are the kernel's.
 * With a timing model an erase goes on a quarter block at a time and a write
 * a 256-byte page at a time over its modelled time, so that a cut can tear
 * either.
 *
 * Parameters:
 *   layout=S-E,...    the nine partitions as chip offsets [S, E) in hex
 *   fault=mtdN:op:nth:kind
 *                     the nth (1-based) erase or write request that reaches
 *                     partition N over the chip's life (op: erase or write)
 *                     fails with EIO (kind eio); with kind stuck a write lands
 *                     whole and succeeds, but in every 512th byte the lowest
 *                     bit it should clear stays at 1 (a bit already 0 stays 0,
 *                     as NOR allows). Another kind fails the module's load.
 *   timing=E,P        each erase takes E us per 4 KiB, each write P us per
 *                     256-byte page (0,0: none)
 *   stats             read: one line per partition with its counters and
 *                     this boot's times of the first erase and the last write
 *                     (CLOCK_MONOTONIC ns, 0: none); write: the counters to
 *                     go on from (the lines as read, split by newlines or
 *                     ';'; the times are the boot before's and are dropped),
 *                     or "0" for none: a later boot counts on from the boot
 *                     before, so the nth request is the chip's, not the boot's
 *
 * It also serves the panel: /dev/fb0 takes whole frames written at offset 0,
 * each kept with its CLOCK_MONOTONIC time, and /dev/board_frames hands them
 * out in order (8 bytes of time in ns, 4 bytes of length, the frame; little
 * endian), each once.
 */
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/string.h>
#include <asm/unaligned.h>

#define CHIP_SIZE (8u << 20)
#define ERASE_SIZE 4096u
#define PARTS 9
#define MAX_FAULTS 8

struct counters {
	u64 erases;		/* erase blocks erased */
	u64 erase_requests;	/* successful erase requests */
	u64 writes;		/* write requests that wrote something */
	u64 bytes_written;
	u64 writes_over_unerased; /* writes that met a byte that was not 0xFF */
	u64 bytes_corrupted;	/* bytes that read back other than written */
	u64 erase_calls;	/* every erase request, failed ones too */
	u64 write_calls;
	/* This boot's CLOCK_MONOTONIC (ns, 0: none yet): when the first erase
	 * request arrived and the last write request ended; not carried over. */
	u64 first_erase_ns;
	u64 last_write_ns;
};

struct fault {
	int mtd;
	int erase;	/* 1: erase, 0: write */
	u64 nth;
	int stuck;	/* the write lands with stuck bits instead of failing */
	int done;
};

#define STUCK_STRIDE 512

static char *layout = "0-40000,40000-200000,200000-500000,500000-501000,501000-509000,"
		      "509000-600000,600000-7c0000,7c0000-7e0000,7e0000-800000";
module_param(layout, charp, 0444);

static char *fault[MAX_FAULTS];
static int nfaults;
module_param_array(fault, charp, &nfaults, 0444);

static unsigned int timing[2];
static int ntiming;
module_param_array(timing, uint, &ntiming, 0444);

/* Holds the request for its modelled time: n units of us each. */
static void spend(u64 n, unsigned int us)
{
	u64 total = n * us;

	if (total >= 20000)
		msleep(div_u64(total, 1000));
	else if (total > 0)
		usleep_range(total, total + total / 8 + 1);
}

static u8 *chip;
static DEFINE_MUTEX(lock);
static struct mtd_info master;
static struct mtd_partition parts[PARTS];
static char names[PARTS][8];
static struct counters counts[PARTS];
static struct fault faults[MAX_FAULTS];

static int part_of(u64 addr)
{
	int i;

	for (i = 0; i < PARTS; i++)
		if (addr >= parts[i].offset && addr < parts[i].offset + parts[i].size)
			return i;
	return -1;
}

/* The planned fault of this request (already counted in calls), or NULL. */
static struct fault *faulty(int mtd, int erase, u64 calls)
{
	int i;

	for (i = 0; i < nfaults; i++) {
		struct fault *f = &faults[i];

		if (!f->done && f->mtd == mtd && f->erase == erase && f->nth == calls) {
			f->done = 1;
			return f;
		}
	}
	return NULL;
}

/* Sets a range to 0xFF over its modelled time, a quarter block a step. */
static void erase_range(u64 addr, u64 len)
{
	u64 done;

	for (done = 0; done < len; done += ERASE_SIZE / 4) {
		memset(chip + addr + done, 0xff, ERASE_SIZE / 4);
		spend(1, timing[0] / 4);
	}
}

static int sim_erase(struct mtd_info *m, struct erase_info *e)
{
	int mtd, ret = 0;

	if (e->addr % ERASE_SIZE || e->len % ERASE_SIZE || e->addr + e->len > CHIP_SIZE)
		return -EINVAL;
	mutex_lock(&lock);
	mtd = part_of(e->addr);
	if (mtd >= 0 && !counts[mtd].first_erase_ns)
		counts[mtd].first_erase_ns = ktime_get_ns();
	if (mtd >= 0 && faulty(mtd, 1, ++counts[mtd].erase_calls)) {
		e->fail_addr = e->addr;
		ret = -EIO;
	} else {
		erase_range(e->addr, e->len);
		if (mtd >= 0) {
			counts[mtd].erases += e->len / ERASE_SIZE;
			counts[mtd].erase_requests++;
		}
	}
	mutex_unlock(&lock);
	return ret;
}

static int sim_read(struct mtd_info *m, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	mutex_lock(&lock);
	memcpy(buf, chip + from, len);
	mutex_unlock(&lock);
	*retlen = len;
	return 0;
}

static int sim_write(struct mtd_info *m, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	int mtd;
	size_t i;
	bool unerased = false, stuck = false;
	u64 corrupted = 0;

	*retlen = 0;
	mutex_lock(&lock);
	mtd = part_of(to);
	if (mtd >= 0) {
		struct fault *f = faulty(mtd, 0, ++counts[mtd].write_calls);

		if (f && !f->stuck) {
			mutex_unlock(&lock);
			return -EIO;
		}
		stuck = f != NULL;
	}
	for (i = 0; i < len; i++) {
		u8 old = chip[to + i];
		u8 cleared = old & ~buf[i];	/* the bits this write should clear */

		if (old != 0xff)
			unerased = true;
		if (buf[i] & ~old)
			corrupted++;
		chip[to + i] = old & buf[i];
		/* a worn cell: the lowest bit this write should clear stays at 1 */
		if (stuck && i % STUCK_STRIDE == 0 && cleared) {
			chip[to + i] |= cleared & -cleared;
			corrupted++;
		}
		/* a page programmed: its time passes before the next one starts */
		if (mtd >= 0 && ((i + 1) % 256 == 0 || i + 1 == len))
			spend(1, timing[1]);
	}
	if (mtd >= 0 && len > 0) {
		counts[mtd].writes++;
		counts[mtd].bytes_written += len;
		counts[mtd].writes_over_unerased += unerased;
		counts[mtd].bytes_corrupted += corrupted;
		counts[mtd].last_write_ns = ktime_get_ns();
	}
	mutex_unlock(&lock);
	*retlen = len;
	return 0;
}

static int get_stats(char *buf, const struct kernel_param *kp)
{
	int i, n = 0;

	mutex_lock(&lock);
	for (i = 0; i < PARTS; i++)
		n += scnprintf(buf + n, PAGE_SIZE - n,
			       "mtd%d %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", i,
			       counts[i].erases, counts[i].erase_requests, counts[i].writes,
			       counts[i].bytes_written, counts[i].writes_over_unerased,
			       counts[i].bytes_corrupted, counts[i].erase_calls,
			       counts[i].write_calls, counts[i].first_erase_ns,
			       counts[i].last_write_ns);
	mutex_unlock(&lock);
	return n;
}

static int set_stats(const char *val, struct kernel_param const *kp)
{
	struct counters c[PARTS];
	const char *p = val;

	memset(c, 0, sizeof(c));
	while (*p && *p != '\n' && strcmp(p, "0\n") && strcmp(p, "0")) {
		struct counters n;
		unsigned long long t0, t1;
		int mtd, used = 0, times = 0;

		if (sscanf(p, " mtd%d %llu %llu %llu %llu %llu %llu %llu %llu%n", &mtd, &n.erases,
			   &n.erase_requests, &n.writes, &n.bytes_written, &n.writes_over_unerased,
			   &n.bytes_corrupted, &n.erase_calls, &n.write_calls, &used) != 9 ||
		    mtd < 0 || mtd >= PARTS)
			return -EINVAL;
		n.first_erase_ns = n.last_write_ns = 0;
		c[mtd] = n;
		p += used;
		if (sscanf(p, " %llu %llu%n", &t0, &t1, &times) == 2)
			p += times;
		while (*p == ';' || *p == '\n' || *p == ' ')
			p++;
	}
	mutex_lock(&lock);
	memcpy(counts, c, sizeof(counts));
	mutex_unlock(&lock);
	return 0;
}

static const struct kernel_param_ops stats_ops = { .get = get_stats, .set = set_stats };
module_param_cb(stats, &stats_ops, NULL, 0644);

static int parse_layout(void)
{
	const char *p = layout;
	int i;

	for (i = 0; i < PARTS; i++) {
		unsigned long long s, e;
		int used = 0;

		if (sscanf(p, "%llx-%llx%n", &s, &e, &used) != 2 || s >= e || e > CHIP_SIZE ||
		    s % ERASE_SIZE || e % ERASE_SIZE)
			return -EINVAL;
		snprintf(names[i], sizeof(names[i]), "mtd%d", i);
		parts[i].name = names[i];
		parts[i].offset = s;
		parts[i].size = e - s;
		p += used;
		if (*p == ',')
			p++;
	}
	return 0;
}

static int parse_faults(void)
{
	int i;

	for (i = 0; i < nfaults; i++) {
		const char *p = fault[i];
		size_t oplen;
		unsigned long long nth;

		if (strncmp(p, "mtd", 3) || p[3] < '0' || p[3] > '8' || p[4] != ':')
			return -EINVAL;
		faults[i].mtd = p[3] - '0';
		p += 5;
		oplen = strcspn(p, ":");
		if (oplen == 5 && !strncmp(p, "erase", 5))
			faults[i].erase = 1;
		else if (oplen == 5 && !strncmp(p, "write", 5))
			faults[i].erase = 0;
		else
			return -EINVAL;
		if (p[oplen] != ':')
			return -EINVAL;
		p += oplen + 1;
		faults[i].stuck = 0;
		if (strlen(p) > 4 && !strcmp(p + strlen(p) - 4, ":eio")) {
			((char *)p)[strlen(p) - 4] = '\0';
		} else if (strlen(p) > 6 && !strcmp(p + strlen(p) - 6, ":stuck")) {
			if (faults[i].erase)
				return -EINVAL;
			faults[i].stuck = 1;
			((char *)p)[strlen(p) - 6] = '\0';
		} else {
			return -EINVAL;	/* a kind the module does not know is never run as another */
		}
		if (kstrtoull(p, 10, &nth) || nth == 0)
			return -EINVAL;
		faults[i].nth = nth;
	}
	return 0;
}

#define MAX_FRAMES 4096
#define MAX_FRAME 65536

struct frame {
	struct list_head node;
	u64 ns;
	size_t len;
	u8 data[];
};

static LIST_HEAD(frames);
static unsigned int nframes;
static DEFINE_MUTEX(frames_lock);

static ssize_t fb_write(struct file *f, const char __user *buf, size_t len, loff_t *pos)
{
	struct frame *fr;

	if (len > MAX_FRAME)
		return -EFBIG;
	fr = kmalloc(sizeof(*fr) + len, GFP_KERNEL);
	if (!fr)
		return -ENOMEM;
	if (copy_from_user(fr->data, buf, len)) {
		kfree(fr);
		return -EFAULT;
	}
	fr->ns = ktime_get_ns();
	fr->len = len;
	mutex_lock(&frames_lock);
	if (nframes < MAX_FRAMES) {
		list_add_tail(&fr->node, &frames);
		nframes++;
		fr = NULL;
	}
	mutex_unlock(&frames_lock);
	kfree(fr);
	return len;
}

static ssize_t fb_read(struct file *f, char __user *buf, size_t len, loff_t *pos)
{
	return 0;
}

/* One whole record a read, or 0 when none is waiting. */
static ssize_t frames_read(struct file *f, char __user *buf, size_t len, loff_t *pos)
{
	struct frame *fr;
	u8 head[12];
	ssize_t ret;

	mutex_lock(&frames_lock);
	fr = list_first_entry_or_null(&frames, struct frame, node);
	if (!fr) {
		mutex_unlock(&frames_lock);
		return 0;
	}
	if (len < sizeof(head) + fr->len) {
		mutex_unlock(&frames_lock);
		return -EMSGSIZE;
	}
	list_del(&fr->node);
	nframes--;
	mutex_unlock(&frames_lock);
	put_unaligned_le64(fr->ns, head);
	put_unaligned_le32(fr->len, head + 8);
	ret = sizeof(head) + fr->len;
	if (copy_to_user(buf, head, sizeof(head)) || copy_to_user(buf + sizeof(head), fr->data, fr->len))
		ret = -EFAULT;
	kfree(fr);
	return ret;
}

static const struct file_operations fb_fops = {
	.owner = THIS_MODULE,
	.write = fb_write,
	.read = fb_read,
	.llseek = noop_llseek,
};

static const struct file_operations frames_fops = {
	.owner = THIS_MODULE,
	.read = frames_read,
	.llseek = noop_llseek,
};

static struct miscdevice fb_dev = {
	.minor = MISC_DYNAMIC_MINOR, .name = "fb0", .fops = &fb_fops, .mode = 0666,
};
static struct miscdevice frames_dev = {
	.minor = MISC_DYNAMIC_MINOR, .name = "board_frames", .fops = &frames_fops, .mode = 0600,
};

/* The chip: the shared-memory device's BAR 2, registered with the MTD core. */
static int chip_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	int ret = pcim_enable_device(pdev);

	if (ret)
		return ret;
	if (pci_resource_len(pdev, 2) < CHIP_SIZE) {
		dev_err(&pdev->dev, "BAR 2 holds %llu bytes, the chip needs %u\n",
			(unsigned long long)pci_resource_len(pdev, 2), CHIP_SIZE);
		return -ENODEV;
	}
	ret = pci_request_region(pdev, 2, "nor_sim");
	if (ret)
		return ret;
	/* plain memory behind the BAR (the host's file): mapped as memory, once */
	chip = memremap(pci_resource_start(pdev, 2), CHIP_SIZE, MEMREMAP_WB);
	if (!chip) {
		pci_release_region(pdev, 2);
		return -ENOMEM;
	}
	master.name = "nor_sim";
	master.type = MTD_NORFLASH;
	master.flags = MTD_CAP_NORFLASH;
	master.size = CHIP_SIZE;
	master.erasesize = ERASE_SIZE;
	master.writesize = 1;
	master.writebufsize = 1;
	master.owner = THIS_MODULE;
	master._erase = sim_erase;
	master._read = sim_read;
	master._write = sim_write;
	master.dev.parent = &pdev->dev;
	ret = mtd_device_register(&master, parts, PARTS);
	if (ret) {
		memunmap(chip);
		chip = NULL;
		pci_release_region(pdev, 2);
	}
	return ret;
}

static void chip_remove(struct pci_dev *pdev)
{
	mtd_device_unregister(&master);
	memunmap(chip);
	chip = NULL;
	pci_release_region(pdev, 2);
}

static const struct pci_device_id chip_ids[] = {
	{ PCI_DEVICE(0x1af4, 0x1110) },
	{ }
};
MODULE_DEVICE_TABLE(pci, chip_ids);

static struct pci_driver chip_driver = {
	.name = "nor_sim",
	.id_table = chip_ids,
	.probe = chip_probe,
	.remove = chip_remove,
};

static int __init nor_sim_init(void)
{
	int ret = parse_layout();

	if (ret)
		return ret;
	ret = parse_faults();
	if (ret)
		return ret;
	ret = misc_register(&fb_dev);
	if (ret)
		return ret;
	ret = misc_register(&frames_dev);
	if (ret)
		goto no_frames;
	ret = pci_register_driver(&chip_driver);
	if (ret)
		goto no_chip;
	if (!chip) {
		/* no shared-memory device, or its probe failed */
		pci_unregister_driver(&chip_driver);
		ret = -ENODEV;
		goto no_chip;
	}
	return 0;
no_chip:
	misc_deregister(&frames_dev);
no_frames:
	misc_deregister(&fb_dev);
	return ret;
}

static void __exit nor_sim_exit(void)
{
	struct frame *fr, *next;

	pci_unregister_driver(&chip_driver);
	misc_deregister(&frames_dev);
	misc_deregister(&fb_dev);
	list_for_each_entry_safe(fr, next, &frames, node)
		kfree(fr);
}

module_init(nor_sim_init);
module_exit(nor_sim_exit);
MODULE_DESCRIPTION("NOR chip over the emulated board's shared-memory device");
MODULE_LICENSE("GPL");
