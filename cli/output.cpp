// The front end's files: opening input and outputs, IVF packets, recon pictures, the CSV line.
#include "output.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "log.h"

namespace {

// Column names, written once at the top of a new CSV file by open_outputs; cli_write_csv writes
// its 24 values in this same order, with the bit rate filling both the bitrate and target columns.
constexpr char kCsvHeader[] =
    "sequence file, frames coded, bitrate(kbps), psnr_y, psnr_u, psnr_v, ssim_y, ssim_u, ssim_v, psnrmse_y, "
    "psnrmse_u, psnrmse_v, vmaf, vmaf_min, vmaf_max, fps, target(kbps), elapsed time(s), psnr_g, ssim_g, "
    "psnrmse_g, cct, command, data/time";
// PSNR reported when the total squared error truncates to zero, and for both chroma columns of an
// i400 run.
constexpr double kNoError = 99.9999;

// Stores the low `bytes` bytes of v, least significant first, and drops higher bits: v = 0x0102
// with bytes = 2 gives 02 01.
void put_le(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Any bit other than output or recon reads as "csv".
const char *file_label(int which)
{
    return which == LUMO_FILE_OUTPUT ? "output" : which == LUMO_FILE_RECON ? "recon" : "csv";
}

// A file without a name gives an empty text, so the error message never receives a null string.
const char *file_name(const cli_files_t *f, int which)
{
    const char *n = which == LUMO_FILE_OUTPUT  ? f->p_output_name
                    : which == LUMO_FILE_RECON ? f->p_recon_name
                                               : f->p_csv_name;
    return n ? n : "";
}

// Reports a file's first write failure; later ones only keep the run failed.
int write_failed(cli_files_t *f, int which, int err)
{
    // The bit test keeps to one message per file; an errno of 0 is reported as EIO. Every call
    // returns -1, so callers can return its result directly.
    if (!(f->i_write_failed & which))
        cli_log(stderr, "error writing %s file %s: %s\n", file_label(which), file_name(f, which),
                std::strerror(err ? err : EIO));
    f->i_write_failed |= which;
    return -1;
}

int put(cli_files_t *f, FILE *fp, int which, const void *p, size_t n)
{
    // Once a file has failed, later writes to it are skipped and return -1 without another
    // message.
    if (f->i_write_failed & which)
        return -1;
    // A zero-length write does nothing and succeeds.
    if (n && std::fwrite(p, 1, n, fp) != n)
        return write_failed(f, which, errno);
    return 0;
}

// Flushes and closes a written file; a failure at this point still loses data.
int close_written(cli_files_t *f, FILE **pfp, int which)
{
    if (!*pfp)
        return 0;
    int err = 0;
    // Flushing first surfaces buffered write errors, and ferror catches earlier failed writes. EIO
    // is used when errno was left at 0.
    if (std::fflush(*pfp) != 0 || std::ferror(*pfp))
        err = errno ? errno : EIO;
    // fclose runs even after a failed flush, and the first error found is the one kept.
    if (std::fclose(*pfp) != 0 && !err)
        err = errno ? errno : EIO;
    *pfp = nullptr;
    // A file that failed earlier also returns -1 here, but write_failed does not print a second
    // message for it.
    if (err || (f->i_write_failed & which))
        return write_failed(f, which, err);
    return 0;
}

// Any successful stat counts, so open_outputs can tell whether its fopen will create the file.
bool exists(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0;
}

// Files this run created, to be removed if it fails before encoding (lumo_file_e bits).
int open_outputs(cli_files_t *f, const cli_files_cfg_t *cfg, FILE *msg, int *created)
{
    // A descriptor passed in is owned here and is closed if fdopen fails. It never gets a created
    // bit, because it has no name to remove.
    if (cfg->i_output_fd > 0) {
        f->p_output = fdopen(cfg->i_output_fd, "wb");
        if (!f->p_output) {
            close(cfg->i_output_fd);
            cli_log(msg, "error opening output file.\n");
            return -1;
        }
    } else {
        // Existence is checked before "wb" creates or truncates the file. Only a file that did not
        // exist gets its bit, so a cleanup never deletes a file that was there before.
        const bool was = exists(cfg->p_output);
        f->p_output = std::fopen(cfg->p_output, "wb");
        if (!f->p_output) {
            cli_log(msg, "error opening output file.\n");
            return -1;
        }
        *created |= was ? 0 : LUMO_FILE_OUTPUT;
    }
    if (cfg->p_recon) {
        const bool was = exists(cfg->p_recon);
        f->p_recon = std::fopen(cfg->p_recon, "wb");
        if (!f->p_recon) {
            cli_log(msg, "error opening recon file.\n");
            return -1;
        }
        *created |= was ? 0 : LUMO_FILE_RECON;
    }
    if (cfg->p_csv) {
        // An existing CSV file collects one more line; a new one starts with the header.
        FILE *probe = std::fopen(cfg->p_csv, "r");
        if (probe) {
            std::fclose(probe);
            f->p_csv = std::fopen(cfg->p_csv, "a");
        } else {
            f->p_csv = std::fopen(cfg->p_csv, "w");
            if (f->p_csv) {
                *created |= LUMO_FILE_CSV;
                // A failed header write is recorded rather than returned: the open succeeds, and
                // the failure comes back as -1 when the CSV file is closed.
                if (std::fprintf(f->p_csv, "%s\n", kCsvHeader) < 0)
                    write_failed(f, LUMO_FILE_CSV, errno);
            }
        }
        // On -1 the caller closes whatever opened so far and removes the created files.
        if (!f->p_csv) {
            cli_log(msg, "error opening csv file.\n");
            return -1;
        }
    }
    return 0;
}

// Removes files by the configured names. cli_files_open calls it only after close_all.
void remove_created(const cli_files_cfg_t *cfg, int created)
{
    if (created & LUMO_FILE_OUTPUT)
        std::remove(cfg->p_output);
    if (created & LUMO_FILE_RECON)
        std::remove(cfg->p_recon);
    if (created & LUMO_FILE_CSV)
        std::remove(cfg->p_csv);
}

} // namespace

void cli_files_remove_created(cli_files_t *f)
{
    // A file still open is kept. Call this after cli_files_close and cli_write_csv have closed
    // their files. Clearing i_created makes a second call remove nothing.
    if ((f->i_created & LUMO_FILE_OUTPUT) && !f->p_output)
        std::remove(f->p_output_name);
    if ((f->i_created & LUMO_FILE_RECON) && !f->p_recon)
        std::remove(f->p_recon_name);
    if ((f->i_created & LUMO_FILE_CSV) && !f->p_csv)
        std::remove(f->p_csv_name);
    f->i_created = 0;
}

namespace {

// Puts the number of frames written into the IVF header, when it claims another number and the
// output can be sought (not a pipe). The stream's bytes are already out: an error here only
// leaves the old count.
void fix_frame_count(cli_files_t *f)
{
    // A count of 0 claims nothing (no frame count was asked for) and stays.
    if (!f->b_ivf || !f->p_output || !f->i_ivf_frames || f->i_ivf_frames == f->i_frames_written ||
        f->i_write_failed)
        return;
    // The end position is saved so writing can resume there. On a pipe, ftell or fseek fails and
    // the header keeps its old count. Offset 24 is the frame count field that lumo_ivf_file_header
    // fills.
    const long end = std::ftell(f->p_output);
    if (end < 0 || std::fseek(f->p_output, 24, SEEK_SET) != 0)
        return;
    uint8_t count[4];
    put_le(count, f->i_frames_written, 4);
    if (std::fwrite(count, 1, 4, f->p_output) != 4)
        write_failed(f, LUMO_FILE_OUTPUT, errno);
    // Returns to the end, although the file is closed right after this.
    std::fseek(f->p_output, end, SEEK_SET);
}

// Closes without flushing checks or reports; used on the open failure paths, where nothing worth
// keeping was written.
void close_all(cli_files_t *f)
{
    lumo_input_close(&f->input);
    if (f->p_output)
        std::fclose(f->p_output);
    if (f->p_recon)
        std::fclose(f->p_recon);
    if (f->p_csv)
        std::fclose(f->p_csv);
    f->p_output = f->p_recon = f->p_csv = nullptr;
}

} // namespace

int cli_files_open(cli_files_t *f, const cli_files_cfg_t *cfg, const lumo_param_t *p)
{
    // Zeroing resets the counters and quality sums, so the VMAF minimum and maximum start at 0 as
    // cli_write_recon expects.
    std::memset(f, 0, sizeof(*f));
    f->p_output_name = cfg->i_output_fd > 0 ? "(standard output)" : cfg->p_output;
    f->p_recon_name = cfg->p_recon;
    f->p_csv_name = cfg->p_csv;
    f->b_ivf = cfg->b_ivf;
    f->i_planes = p->i_csp == LUMO_CSP_I400 ? 1 : 3;
    f->i_ivf_frames = cfg->i_ivf_frames;
    f->i_data_size = lumo_frame_data_size(p->i_width, p->i_height, p->i_csp);
    // With the stream on standard output, messages meant for it go to standard error.
    FILE *msg = cfg->i_output_fd > 0 ? stderr : stdout;
    int created = 0;
    // An input the parse already opened is moved here, and the source is zeroed so it no longer
    // holds the open input.
    if (cfg->p_opened && cfg->p_opened->b_open) {
        f->input = *cfg->p_opened;
        std::memset(cfg->p_opened, 0, sizeof(*cfg->p_opened));
    } else if (!cfg->p_input || lumo_input_open(&f->input, cfg->p_input, cfg->i_window_max) < 0) {
        cli_log(stderr, "error opening input file.\n");
        if (cfg->i_output_fd > 0)
            close(cfg->i_output_fd);
        return -1;
    }
    // A missing output name with no descriptor is reported here; open_outputs prints its own
    // messages.
    if ((!cfg->p_output && cfg->i_output_fd <= 0) || open_outputs(f, cfg, msg, &created) < 0) {
        if (!cfg->p_output && cfg->i_output_fd <= 0)
            cli_log(msg, "error opening output file.\n");
        close_all(f);
        remove_created(cfg, created);
        return -1;
    }
    // Byte offset of the first picture: 0 for raw input, just past the header for Y4M.
    uint64_t first = 0;
    if (cfg->b_y4m) {
        if (lumo_input_skip_y4m_header(&f->input) < 0) {
            close_all(f);
            remove_created(cfg, created);
            return -1;
        }
        first = f->input.i_pos;
    }
    if (cfg->i_frame_skip) {
        const uint64_t step = f->i_data_size + (cfg->b_y4m ? LUMO_Y4M_MARKER_SIZE : 0);
        const uint64_t skip = static_cast<uint64_t>(cfg->i_frame_skip);
        uint64_t bytes = 0;
        // A stream's size is unknown, so only overflow of first + skip * step is checked. For a
        // file, skip is compared with the whole pictures present: 1000 bytes with step 300 holds
        // 3, so a skip of 3 seeks to 900 and a skip of 4 is refused.
        const bool beyond = f->input.b_stream ? __builtin_mul_overflow(skip, step, &bytes) ||
                                                    __builtin_add_overflow(first, bytes, &bytes)
                                              : skip > (f->input.i_file_size - first) / step;
        if (cfg->i_frame_skip < 0 || step == 0 || beyond ||
            lumo_input_seek(&f->input, f->input.b_stream ? bytes : first + skip * step) < 0) {
            cli_log(stderr, "Seek fails.\n");
            close_all(f);
            remove_created(cfg, created);
            return -1;
        }
    }
    // Recursive mode comes back here, past the Y4M header and the skipped pictures.
    f->i_restart_pos = f->input.i_pos;
    f->i_created = created;
    if (f->b_ivf) {
        uint8_t hdr[LUMO_IVF_HEADER_SIZE];
        lumo_ivf_file_header(hdr, p->i_width, p->i_height, p->i_fps_num, p->i_fps_den, cfg->i_ivf_frames);
        // A failed header write is recorded by put and surfaces at close. The byte count includes
        // the header either way.
        put(f, f->p_output, LUMO_FILE_OUTPUT, hdr, sizeof(hdr));
        f->i_bytes_written += LUMO_IVF_HEADER_SIZE;
    }
    return 0;
}

int lumo_output_is_obu(const char *name)
{
    // A null name gives length 0 and so 0; ".OBU" matches as well, since the comparison ignores
    // case.
    const size_t n = name ? std::strlen(name) : 0;
    return n >= 4 && strcasecmp(name + n - 4, ".obu") == 0;
}

int cli_files_close(cli_files_t *f)
{
    lumo_input_close(&f->input);
    // The count fix needs the output still open, so it comes before close_written.
    fix_frame_count(f);
    const int a = close_written(f, &f->p_output, LUMO_FILE_OUTPUT);
    const int b = close_written(f, &f->p_recon, LUMO_FILE_RECON);
    // Both files are closed even if the first one fails.
    return a < 0 || b < 0 ? -1 : 0;
}

// Layout: signature, version 0, header length 32, codec tag, width and height truncated to 16 bits
// (70000 becomes 4464), rate numerator and denominator, frame count, then 4 zero bytes.
void lumo_ivf_file_header(uint8_t out[LUMO_IVF_HEADER_SIZE], int i_width, int i_height, unsigned i_fps_num,
                          unsigned i_fps_den, uint32_t i_frames)
{
    std::memcpy(out, "DKIF", 4);
    put_le(out + 4, 0, 2);
    put_le(out + 6, LUMO_IVF_HEADER_SIZE, 2);
    std::memcpy(out + 8, "AV01", 4);
    put_le(out + 12, static_cast<uint16_t>(i_width), 2);
    put_le(out + 14, static_cast<uint16_t>(i_height), 2);
    put_le(out + 16, i_fps_num, 4);
    put_le(out + 20, i_fps_den, 4);
    put_le(out + 24, i_frames, 4);
    put_le(out + 28, 0, 4);
}

void lumo_ivf_frame_header(uint8_t out[LUMO_IVF_FRAME_HEADER_SIZE], int64_t i_size, int64_t i_timestamp)
{
    // The size is cut to 32 bits; the timestamp is written as 64 bits.
    put_le(out, static_cast<uint32_t>(i_size), 4);
    put_le(out + 4, static_cast<uint64_t>(i_timestamp), 8);
}

int cli_write_packets(cli_files_t *f, const lumo_packet_t *packets, int i_count)
{
    int r = 0;
    for (int i = 0; i < i_count; i++) {
        const lumo_packet_t &pk = packets[i];
        // Only type 0 packets reach the output; every other type is skipped.
        if (pk.i_type != 0)
            continue;
        if (f->b_ivf) {
            uint8_t hdr[LUMO_IVF_FRAME_HEADER_SIZE];
            lumo_ivf_frame_header(hdr, pk.i_size, pk.i_timestamp);
            r |= put(f, f->p_output, LUMO_FILE_OUTPUT, hdr, sizeof(hdr));
            f->i_bytes_written += LUMO_IVF_FRAME_HEADER_SIZE;
            // Counted only in IVF mode; fix_frame_count compares this count with the header's.
            f->i_frames_written++;
        }
        // Errors are collected in r. The byte count grows even when put skipped the write.
        r |= put(f, f->p_output, LUMO_FILE_OUTPUT, pk.p_data, static_cast<size_t>(pk.i_size));
        f->i_bytes_written += static_cast<uint64_t>(pk.i_size);
    }
    return r ? -1 : 0;
}

int cli_write_recon(cli_files_t *f, const lumo_picture_t *pic)
{
    // Quality sums are kept only when a CSV line will be written.
    if (f->p_csv) {
        for (int i = 0; i < 3; i++) {
            f->d_psnr[i] += pic->d_psnr[i];
            f->d_ssim[i] += pic->d_ssim[i];
            f->d_mse[i] += pic->d_mse[i];
        }
        f->d_vmaf_sum += pic->d_vmaf;
        // Both values at 0 are taken to mean no picture has been seen yet.
        if (f->d_vmaf_min == 0 && f->d_vmaf_max == 0) {
            f->d_vmaf_min = f->d_vmaf_max = pic->d_vmaf;
        } else {
            f->d_vmaf_min = pic->d_vmaf < f->d_vmaf_min ? pic->d_vmaf : f->d_vmaf_min;
            f->d_vmaf_max = pic->d_vmaf > f->d_vmaf_max ? pic->d_vmaf : f->d_vmaf_max;
        }
    }
    if (!f->p_recon)
        return 0;
    // i400 pictures may come back with neutral chroma planes: the file gets luma alone, as the
    // input has it and as decoders write it.
    const int planes = pic->i_planes < f->i_planes ? pic->i_planes : f->i_planes;
    // i_width[i] bytes are written from each row; the rest of the stride is not. For example, a
    // stride of 1088 with a width of 1080 leaves out 8 bytes per row.
    for (int i = 0; i < planes && i < 3; i++)
        for (int y = 0; y < pic->i_height[i]; y++)
            if (put(f, f->p_recon, LUMO_FILE_RECON,
                    pic->p_plane[i] + static_cast<ptrdiff_t>(y) * pic->i_stride[i],
                    static_cast<size_t>(pic->i_width[i])) < 0)
                return -1;
    return 0;
}

// samples * mse, truncated to an integer, is the total squared error, and 65025 is 255 squared.
// For 100 samples with mse 1.0, q is 100 and the result is 10 * log10(65025), about 48.13.
double lumo_psnr_from_mse(double d_mse, uint64_t i_samples)
{
    const int64_t q = static_cast<int64_t>(static_cast<double>(i_samples) * d_mse);
    if (q <= 0)
        return kNoError;
    return 10.0 * std::log10(static_cast<double>(i_samples) * 65025.0 / static_cast<double>(q));
}

int cli_write_csv(cli_files_t *f, const lumo_param_t *p, const char *p_input_name, int argc, char **argv,
                  int64_t i_elapsed_us, int i_frames, const lumo_stats_t *stats)
{
    if (!f->p_csv)
        return 0;
    // With no coded pictures no line is written, but the file is still closed below.
    if (i_frames > 0) {
        FILE *o = f->p_csv;
        const double n = i_frames;
        const int mono = p->i_csp == LUMO_CSP_I400;
        // Chroma is halved horizontally except for i444, and vertically only for i420, rounding
        // up: a width of 1921 in i420 gives 961.
        const int sx = p->i_csp == LUMO_CSP_I444 ? 0 : 1;
        const int sy = p->i_csp == LUMO_CSP_I420 ? 1 : 0;
        const uint64_t luma = static_cast<uint64_t>(p->i_width) * p->i_height;
        const uint64_t chroma = static_cast<uint64_t>((p->i_width + sx) >> sx) * ((p->i_height + sy) >> sy);
        double psnr[3], ssim[3], mse[3];
        for (int i = 0; i < 3; i++) {
            psnr[i] = f->d_psnr[i] / n;
            // The SSIM sums are divided by 100 as well as by the picture count.
            ssim[i] = f->d_ssim[i] / n / 100;
            mse[i] = f->d_mse[i] / n;
        }
        const double fps = p->i_fps_den ? static_cast<double>(p->i_fps_num) / p->i_fps_den : 0.0;
        std::fprintf(o, "%s, %d, %lf, ", p_input_name, i_frames, stats->d_bitrate);
        std::fprintf(o, "%.6lf, %.6lf, %.6lf, ", psnr[0], psnr[1], psnr[2]);
        std::fprintf(o, "%.6lf, %.6lf, %.6lf, ", ssim[0], ssim[1], ssim[2]);
        std::fprintf(o, "%.6lf, %.6lf, %.6lf, ", lumo_psnr_from_mse(mse[0], luma),
                     mono ? kNoError : lumo_psnr_from_mse(mse[1], chroma),
                     mono ? kNoError : lumo_psnr_from_mse(mse[2], chroma));
        std::fprintf(o, "%.4lf, %.4lf, %.4lf, ", f->d_vmaf_sum / n, f->d_vmaf_min, f->d_vmaf_max);
        std::fprintf(o, "%.2lf, %lf, %.3lf, ", fps, stats->d_bitrate, i_elapsed_us / 1000000.0);
        // The global values weight luma 6:1:1 for PSNR and MSE and 4:1:1 for SSIM; i400 uses luma
        // alone.
        std::fprintf(o, "%.6lf, ", mono ? psnr[0] : (6 * psnr[0] + psnr[1] + psnr[2]) / 8);
        std::fprintf(o, "%.6lf, ", mono ? ssim[0] : (4 * ssim[0] + ssim[1] + ssim[2]) / 6);
        std::fprintf(o, "%.6lf, ",
                     lumo_psnr_from_mse(mono ? mse[0] : (6 * mse[0] + mse[1] + mse[2]) / 8, luma));
        std::fprintf(o, "%lld, ", static_cast<long long>(stats->i_complexity));
        std::fputc('"', o);
        // The command line is quoted, with each argument followed by a space.
        for (int i = 0; i < argc; i++)
            std::fprintf(o, "%s ", argv[i]);
        std::fputs("\", ", o);
        char when[128] = "";
        const time_t now = std::time(nullptr);
        struct tm local;
        // If localtime_r fails, the date field stays empty.
        if (localtime_r(&now, &local))
            std::strftime(when, sizeof(when), "%c", &local);
        std::fprintf(o, "%s, \n", when);
        // One ferror check covers every fprintf of the line.
        if (std::ferror(o))
            write_failed(f, LUMO_FILE_CSV, errno);
    }
    // Returns -1 if the header or the line failed, or if closing fails.
    return close_written(f, &f->p_csv, LUMO_FILE_CSV);
}
