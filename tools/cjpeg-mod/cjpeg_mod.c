/*
 * cjpeg-mod: re-encodes one JPEG file for size and writes the new file to standard output.
 *
 *   cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3 FILE
 *
 * The input is decoded to pixels and encoded again: every component sampled 1x1, Huffman
 * tables optimised, progressive scans, and one quantisation table (set 3 below, scaled by
 * the usual quality curve) for luminance and chrominance alike. The EXIF segment and the
 * ICC profile of the input are copied, so orientation and colours survive.
 *
 * Exit status 0 with nothing on standard error only on success. Anything the decoder
 * complains about, warnings included, fails the run: a damaged input is never
 * "optimised" into a silently different picture. Nothing is written to standard output
 * unless the whole new file is ready.
 *
 * Written in C: libjpeg reports errors by longjmp, which must not cross C++ frames.
 */
#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <jpeglib.h>

/* Quantisation table set 3, natural (row-major) order. */
static const unsigned int kQuantTable3[DCTSIZE2] = {
    16, 16, 16, 18,  25,  37,  56,  85,  16, 17, 20, 27,  34,  40,  53,  75,
    16, 20, 24, 31,  43,  62,  91,  135, 18, 27, 31, 40,  53,  74,  106, 156,
    25, 34, 43, 53,  69,  94,  131, 189, 37, 40, 62, 74,  94,  124, 169, 238,
    56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418,
};

static const char kUsage[] =
    "usage: cjpeg-mod [-optimize] [-quality N] [-sample 1x1] [-quant-table 3] FILE\n"
    "  reads the JPEG file FILE and writes the re-encoded JPEG to standard output\n";

struct options {
  int optimize;
  int quality;
  const char* file;
};

/* Error manager: the first error or warning ends the run through the jump buffer. */
struct fail_mgr {
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

static void on_error(j_common_ptr cinfo) {
  struct fail_mgr* m = (struct fail_mgr*)cinfo->err;
  (*cinfo->err->format_message)(cinfo, m->message);
  longjmp(m->jump, 1);
}

static void on_message(j_common_ptr cinfo, int level) {
  /* level -1 is a warning (corrupt data the decoder skipped over); higher levels are
     trace messages, which are not faults. */
  if (level < 0) on_error(cinfo);
}

static int usage_error(const char* what, const char* arg) {
  if (what != NULL) fprintf(stderr, "cjpeg-mod: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
  fputs(kUsage, stderr);
  return 2;
}

static int parse_args(int argc, char** argv, struct options* o) {
  int i;
  int seen_quality = 0, seen_sample = 0, seen_table = 0;
  o->optimize = 0;
  o->quality = 75;
  o->file = NULL;
  for (i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) {
      if (i + 1 < argc && o->file == NULL) o->file = argv[++i];
      if (i + 1 != argc) return usage_error("exactly one input file is needed", NULL);
      break;
    }
    if (a[0] == '-' && a[1] != '\0') {
      const char* value = NULL;
      if (strcmp(a, "-optimize") == 0) {
        o->optimize = 1;
        continue;
      }
      if (strcmp(a, "-quality") != 0 && strcmp(a, "-sample") != 0 && strcmp(a, "-quant-table") != 0)
        return usage_error("unknown option", a);
      if (i + 1 >= argc) return usage_error("missing value for", a);
      value = argv[++i];
      if (strcmp(a, "-quality") == 0) {
        char* end = NULL;
        long q;
        errno = 0;
        q = strtol(value, &end, 10);
        if (seen_quality++ || errno != 0 || end == value || *end != '\0' || q < 1 || q > 100)
          return usage_error("bad -quality value (1..100)", value);
        o->quality = (int)q;
      } else if (strcmp(a, "-sample") == 0) {
        if (seen_sample++ || strcmp(value, "1x1") != 0) return usage_error("only -sample 1x1 is supported", value);
      } else {
        if (seen_table++ || strcmp(value, "3") != 0) return usage_error("only -quant-table 3 is supported", value);
      }
      continue;
    }
    if (o->file != NULL) return usage_error("more than one input file", a);
    o->file = a;
  }
  if (o->file == NULL) return usage_error("no input file", NULL);
  return 0;
}

static int read_file(const char* path, unsigned char** data, unsigned long* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* buf = NULL;
  size_t len = 0, cap = 0;
  if (f == NULL) {
    fprintf(stderr, "cjpeg-mod: cannot open %s: %s\n", path, strerror(errno));
    return -1;
  }
  for (;;) {
    size_t n;
    if (len == cap) {
      size_t ncap = cap ? cap * 2 : 1 << 16;
      unsigned char* nb = realloc(buf, ncap);
      if (nb == NULL) {
        fprintf(stderr, "cjpeg-mod: out of memory reading %s\n", path);
        free(buf);
        fclose(f);
        return -1;
      }
      buf = nb;
      cap = ncap;
    }
    n = fread(buf + len, 1, cap - len, f);
    len += n;
    if (n == 0) break;
  }
  if (ferror(f)) {
    fprintf(stderr, "cjpeg-mod: cannot read %s: %s\n", path, strerror(errno));
    free(buf);
    fclose(f);
    return -1;
  }
  fclose(f);
  *data = buf;
  *size = (unsigned long)len;
  return 0;
}

static int is_exif(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && memcmp(m->data, "Exif\0\0", 6) == 0;
}

/* Everything that may be cleaned up after a longjmp lives here, not in locals of
   transcode(), whose values would be indeterminate after the jump. */
struct job {
  struct jpeg_decompress_struct in;
  struct jpeg_compress_struct out;
  struct fail_mgr in_err, out_err;
  int in_made, out_made;
  unsigned char* icc;
  unsigned int icc_len;
  JSAMPARRAY rows;
  unsigned char* result;
  unsigned long result_len;
};

static void set_output_format(struct job* j, int quality) {
  struct jpeg_compress_struct* out = &j->out;
  struct jpeg_decompress_struct* in = &j->in;
  int scale = jpeg_quality_scaling(quality);
  int c;

  out->image_width = in->output_width;
  out->image_height = in->output_height;
  out->input_components = in->output_components;
  out->in_color_space = in->out_color_space;
  jpeg_set_defaults(out);
  if (in->jpeg_color_space == JCS_YCCK) jpeg_set_colorspace(out, JCS_YCCK);

  /* One table for every component: slot 0 and slot 1 hold the same values. */
  jpeg_add_quant_table(out, 0, kQuantTable3, scale, TRUE);
  jpeg_add_quant_table(out, 1, kQuantTable3, scale, TRUE);
  for (c = 0; c < out->num_components; c++) {
    out->comp_info[c].h_samp_factor = 1;
    out->comp_info[c].v_samp_factor = 1;
  }

  /* A JFIF header only where the input had one (an EXIF file keeps its segment first). */
  out->write_JFIF_header = out->write_JFIF_header && in->saw_JFIF_marker;
  if (in->saw_JFIF_marker) {
    out->density_unit = in->density_unit;
    out->X_density = in->X_density;
    out->Y_density = in->Y_density;
  }
  out->optimize_coding = TRUE;  /* progressive scans are always Huffman-optimised */
  jpeg_simple_progression(out);
}

static int transcode(struct job* j, const struct options* o, unsigned char* data, unsigned long size) {
  jpeg_saved_marker_ptr m;
  JDIMENSION row_stride;

  j->in.err = jpeg_std_error(&j->in_err.pub);
  j->in_err.pub.error_exit = on_error;
  j->in_err.pub.emit_message = on_message;
  j->out.err = jpeg_std_error(&j->out_err.pub);
  j->out_err.pub.error_exit = on_error;
  j->out_err.pub.emit_message = on_message;

  if (setjmp(j->in_err.jump)) {
    fprintf(stderr, "cjpeg-mod: %s: %s\n", o->file, j->in_err.message);
    return -1;
  }
  if (setjmp(j->out_err.jump)) {
    fprintf(stderr, "cjpeg-mod: encoding %s: %s\n", o->file, j->out_err.message);
    return -1;
  }

  jpeg_create_decompress(&j->in);
  j->in_made = 1;
  jpeg_create_compress(&j->out);
  j->out_made = 1;

  jpeg_mem_src(&j->in, data, size);
  jpeg_save_markers(&j->in, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&j->in, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&j->in, TRUE);

  /* Pixels in the colour space they are stored in where the encoder takes it as input,
     so no needless colour conversion happens on the way through. */
  switch (j->in.jpeg_color_space) {
    case JCS_GRAYSCALE: j->in.out_color_space = JCS_GRAYSCALE; break;
    case JCS_YCbCr: j->in.out_color_space = JCS_YCbCr; break;
    case JCS_CMYK:
    case JCS_YCCK: j->in.out_color_space = JCS_CMYK; break;
    default: j->in.out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(&j->in);

  jpeg_read_icc_profile(&j->in, &j->icc, &j->icc_len);

  jpeg_mem_dest(&j->out, &j->result, &j->result_len);
  set_output_format(j, o->quality);
  (void)o->optimize; /* optimisation is always on with progressive output */
  jpeg_start_compress(&j->out, TRUE);

  for (m = j->in.marker_list; m != NULL; m = m->next) {
    if (is_exif(m)) {
      jpeg_write_marker(&j->out, m->marker, m->data, m->data_length);
      break;  /* one EXIF segment */
    }
  }
  if (j->icc != NULL) jpeg_write_icc_profile(&j->out, j->icc, j->icc_len);

  row_stride = j->in.output_width * (JDIMENSION)j->in.output_components;
  j->rows = (*j->in.mem->alloc_sarray)((j_common_ptr)&j->in, JPOOL_IMAGE, row_stride, 1);
  while (j->in.output_scanline < j->in.output_height) {
    jpeg_read_scanlines(&j->in, j->rows, 1);
    jpeg_write_scanlines(&j->out, j->rows, 1);
  }
  jpeg_finish_compress(&j->out);
  jpeg_finish_decompress(&j->in);
  return 0;
}

static int write_all(int fd, const unsigned char* p, unsigned long n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (unsigned long)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct options o;
  struct job j;
  unsigned char* data = NULL;
  unsigned long size = 0;
  int rc = parse_args(argc, argv, &o);
  if (rc != 0) return rc;
  if (read_file(o.file, &data, &size) != 0) return 1;

  memset(&j, 0, sizeof j);
  rc = transcode(&j, &o, data, size) == 0 ? 0 : 1;
  if (rc == 0 && write_all(STDOUT_FILENO, j.result, j.result_len) != 0) {
    fprintf(stderr, "cjpeg-mod: writing the output: %s\n", strerror(errno));
    rc = 1;
  }

  /* After a failed encode the memory destination may hold a stale buffer pointer, so
     nothing is freed on that path: the process ends here anyway. */
  if (rc == 0) {
    jpeg_destroy_compress(&j.out);
    jpeg_destroy_decompress(&j.in);
    free(j.result);
    free(j.icc);
    free(data);
  }
  return rc;
}
