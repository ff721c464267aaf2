// Descriptor/picture file library: one IMG_INF record per sequence file pair
// (text descriptor ".des" plus raw sample file ".pic"), and the free functions
// that fill, check, open, close and transfer it.
#ifndef GMC_FILELIB_VIDS_H
#define GMC_FILELIB_VIDS_H

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Record sizes
// ---------------------------------------------------------------------------
#define IMG_NB_COMP 3
#define IMG_DIM 3
#define IMG_H 0
#define IMG_V 1
#define IMG_T 2
#define IMG_M_LEN 200
#define IMG_L_LEN 400
#define IMG_S_LEN 80
#define IMG_COMP_LEN 10
#define IMG_MTRX_LEN 6
#define IMG_NB_VAR_MAX 20
#define IMG_VAR_LEN 120
#define IMG_VAR_NAME_LEN 60
#define IMG_COMM_LEN 80

// Largest comment text buffer get_info accepts (bytes, terminator included).
#define IMG_COMM_MAX (8 * 1024 * 1024)

// Booleans and sign flags
#define IMG_TRUE 1
#define IMG_VRAI 1
#define IMG_FALSE 0
#define IMG_FAUX 0
#define IMG_UNSIGNED 0
#define IMG_NON_SIGNE 0
#define IMG_SIGNED 1
#define IMG_SIGNE 1

// Lattice membership results
#define IMG_ELEMENT 0
#define IMG_NOT_ELEMENT (-1)

// Positions of the diagonal entries inside one sampling matrix
#define IMG_D_H 0
#define IMG_D_V 2
#define IMG_D_T 5

// Component indices
#define IMG_Y 0
#define IMG_R 0
#define IMG_NTSC 0
#define IMG_COMP0 0
#define IMG_C1 1
#define IMG_G 1
#define IMG_I 1
#define IMG_COMP1 1
#define IMG_C2 2
#define IMG_B 2
#define IMG_Q 2
#define IMG_COMP2 2

// Byte order of multi-byte samples
#define IMG_MEMORY_R_TO_L 0
#define IMG_MEMORY_DEC 0
#define IMG_MEMORY_L_TO_R 1
#define IMG_MEMORY_SUN 1
#define IMG_MEMORY_UNKNOWN 2
#define IMG_MEMORY_SAME_AS_MACHINE 3
#define IMG_MEMORY_NB_FLAGS 4

// File data types (fdtype)
#define IMG_BYTE 0
#define IMG_OCTET 0
#define IMG_INT_2 1
#define IMG_ENTIER_2 1
#define IMG_REAL 2
#define IMG_REEL 2
#define IMG_1_BIT 3
#define IMG_2_BITS 4
#define IMG_4_BITS 5
#define IMG_NB_FDTYPES 6
#define IMG_UBYTE 6
#define IMG_OCTET_NS 6
#define IMG_UINT_2 7
#define IMG_ENTIER_2_NS 7
#define IMG_NB_DTYPES 8
#define IMG_NB_TYPESD 8

// Memory data types (caller buffers)
#define IMG_DATA_BYTE 0
#define IMG_DATA_OCTET 0
#define IMG_DATA_INT_2 1
#define IMG_DATA_ENTIER_2 1
#define IMG_DATA_REAL 2
#define IMG_DATA_REEL 2
#define IMG_DATA_UBYTE 3
#define IMG_DATA_OCTET_NS 3
#define IMG_DATA_UINT_2 4
#define IMG_DATA_ENTIER_2_NS 4
#define IMG_NB_DATA_TYPES 5
#define IMG_NB_TYPES_CONV 5

// Image formats
#define IMG_FORM_RGB 0
#define IMG_FORM_RVB 0
#define IMG_FORM_YC1C2 1
#define IMG_FORM_Y 2
#define IMG_FORM_YC1C2_420 3
#define IMG_FORM_CIF_QCIF 3
#define IMG_FORM_YIQ 4
#define IMG_FORM_NTSC 5
#define IMG_FORM_YC1C2_444 6
#define IMG_FORM_YIQ_444 7
#define IMG_FORM_UNKNOWN 8
#define IMG_NB_FORMATS 8

// Option flags of every open, read and write call
#define IMG_DEFAULT 0
#define IMG_NO_WARNING 1
#define IMG_NO_SEVERE_WARNING 3
#define IMG_NO_DISPLAY 4
#define IMG_FULL_DISPLAY 8
#define IMG_ROUNDING 16
#define IMG_SHIFT 32
#define IMG_ADD 64
#define IMG_SUBTRACT 128
#define IMG_FULL_INFO 256
#define IMG_QUIET 7
#define IMG_VERBOSE 264
#define IMG_ONLY_READ_DES 512
#define IMG_DSPL_FILE 1024
#define IMG_UPDATE_DES 2048
#define IMG_APPEND 4096
#define IMG_OPENVIDS_MODE 8192

// Results (callers test bit 0 for failure, bit 1 for creation)
#define IMG_NO_ERROR 0
#define IMG_FATAL 1
#define IMG_FILE_CREATED 2

// Permission bits of an open file (open_mode)
#define IMG_OPEN_READ 0x0800
#define IMG_OPEN_WRITE 0x0400

// ---------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------
typedef struct IMG_INF {
    char fname[IMG_M_LEN];
    int size[IMG_DIM];
    float freq[IMG_DIM];
    char comp_nam[IMG_NB_COMP][IMG_COMP_LEN];
    int smpl_mtrx[IMG_NB_COMP][IMG_MTRX_LEN];
    int smpl_ofst[IMG_NB_COMP][IMG_DIM];
    int fdtype;
    int dsign[IMG_NB_COMP];
    signed char file_org;
    int scale_fctr;
    int num_var;
    char variables[IMG_NB_VAR_MAX][IMG_VAR_LEN];
    char var_names[IMG_NB_VAR_MAX][IMG_VAR_NAME_LEN];
    char* comments;
    char* buf;
    FILE* fp;
    int64_t pic_size;
    uint16_t open_mode;
    int64_t fopsize;
    char shuffle;
    char machine_org;
    char opened;
    char des_name[IMG_L_LEN];
} IMG_INF;

// ---------------------------------------------------------------------------
// Messages: "<function><formatted text>" on standard error, and the system
// error of errno as "<function>: <text>\n".
// ---------------------------------------------------------------------------
void Img_error(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Img_syserror(const char* function);
// Non-zero on a thread that says nothing through the two above: a library
// caller reports the failure itself.
extern thread_local int Img_messages_off;

// The open lock of the setters: on an open record, message naming the setter
// and exit with status 1.
void Img_check_lock(const IMG_INF* info, const char* function);

// ---------------------------------------------------------------------------
// Record life cycle
// ---------------------------------------------------------------------------
int Img_INF_alloc(IMG_INF** info);
void Img_INF_free(IMG_INF* info);
void Img_INF_copy(IMG_INF* dst, const IMG_INF* src);
void Img_set_default(IMG_INF* info);
void Img_INF_print(const IMG_INF* info);
int Img_compatible_IMG_INF(const IMG_INF* a, const IMG_INF* b, int flags);

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------
void Img_get_fname(const IMG_INF* info, char* dst);
int Img_get_size(const IMG_INF* info, int dim);
void Img_get_sizes(const IMG_INF* info, int* h, int* v, int* t);
float Img_get_freq(const IMG_INF* info, int dim);
void Img_get_freqs(const IMG_INF* info, float* h, float* v, float* t);
void Img_get_comp_nam(const IMG_INF* info, int comp, char* dst);
void Img_get_smpl_mtrx(const IMG_INF* info, int comp, int* a11, int* a12, int* a22, int* a13, int* a23,
                       int* a33);
void Img_get_smpl_ofst(const IMG_INF* info, int comp, int* h, int* v, int* t);
int Img_get_fdtype(const IMG_INF* info);
int Img_get_dsign(const IMG_INF* info, int comp);
void Img_get_dsigns(const IMG_INF* info, int* s0, int* s1, int* s2);
int Img_get_scale_fctr(const IMG_INF* info);
int Img_get_num_var(const IMG_INF* info);
void Img_get_variables(const IMG_INF* info, int idx, char* dst);
void Img_get_var_names(const IMG_INF* info, int idx, char* dst);
char* Img_get_comments(const IMG_INF* info);
int Img_get_file_org(const IMG_INF* info);

// Sample counts, name length and classification
int Img_get_nb_h(const IMG_INF* info, int comp);
int Img_get_nb_v(const IMG_INF* info, int comp);
int Img_get_nb_t(const IMG_INF* info, int comp);
int Img_get_used_length(const char* s, int len);
int Img_get_format(const IMG_INF* info);
int Img_get_comp(const IMG_INF* info);

// ---------------------------------------------------------------------------
// Setters (all refuse to work on an open record: message and exit)
// ---------------------------------------------------------------------------
void Img_set_fname(IMG_INF* info, const char* name);
void Img_set_size(IMG_INF* info, int dim, int value);
void Img_set_sizes(IMG_INF* info, int h, int v, int t);
void Img_set_freqs(IMG_INF* info, float h, float v, float t);
void Img_set_freq(IMG_INF* info, int dim, float f);
void Img_set_comp_nam(IMG_INF* info, int comp, const char* name);
void Img_set_comp_names(IMG_INF* info, int format);
void Img_set_smpl_mtrx(IMG_INF* info, int comp, int a11, int a12, int a22, int a13, int a23, int a33);
void Img_set_smpl_matrices(IMG_INF* info, int format, int interlaced);
void Img_set_smpl_ofst(IMG_INF* info, int comp, int h, int v, int t);
void Img_set_fdtype(IMG_INF* info, int type);
void Img_set_dsign(IMG_INF* info, int comp, int flag);
void Img_set_dsigns(IMG_INF* info, int s0, int s1, int s2);
void Img_set_scale_fctr(IMG_INF* info, int s);
void Img_set_num_var(IMG_INF* info, int n);
void Img_set_variables(IMG_INF* info, int idx, const char* value);
void Img_set_var_names(IMG_INF* info, int idx, const char* name);
void Img_set_comments(IMG_INF* info, const char* text);
void Img_set_file_org(IMG_INF* info, int org);

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------
int Img_check_comp(const char* name, int len);
int Img_check_comp_exists(const IMG_INF* info, int comp);
int Img_check_hermite(const int m[IMG_MTRX_LEN]);
int Img_check_sampling(const IMG_INF* info);
int Img_check_if_interlaced(const IMG_INF* info);

// ---------------------------------------------------------------------------
// Type sizes and machine
// ---------------------------------------------------------------------------
int sizeofdat(int data_type);
int sizeofdat_f(int fdtype);
int Img_get_sizeof_data_type(int data_type);
int mydtype(int fdtype, int sign, int* bits);
int get_memory_organization(void);
int Valid_machine(void);

// ---------------------------------------------------------------------------
// Descriptor text, opening and closing
// ---------------------------------------------------------------------------
int get_info(IMG_INF* info, int flags);
int put_info(IMG_INF* info, int flags);
int Not_valid_power_of_2(int n);
int Openvids(const char* name, IMG_INF* info, const char* type, int flags);
int Closevids(IMG_INF* info, int flags);

// File names: extension removal, expansion of $VAR, %VAR, ~ and ~user, backups.
// expenv returns a static buffer of 1000 characters (overwritten by the next
// call); expenv_r expands into dst (dstlen bytes) and returns 1 when the whole
// expansion did not fit (dst then holds the part that fit), else 0.
#define IMG_EXPENV_LEN 1000
char* strpext(char* path);
char* expenv(const char* name);
int expenv_r(const char* name, char* dst, int dstlen);
int fndenv(const char* s, char* ref, int* begin, int* end);
const char* mygetenv(const char* ref);
char* strrpl(char* s, int begin, int end, const char* value);
int fbakup(const char* path);
// Where fbakup's "Backup: Rename" line goes (standard output until set; null
// drops it), for callers whose standard output carries data.
void fbakup_notes_to(FILE* stream);

// ===========================================================================
// Frame I/O, conversions, windows and lattice arithmetic
// ===========================================================================

// Picture layout: per component the block size B (data rounded up to whole
// 512-byte blocks, exact integer arithmetic), the sample count n, the file's
// element size e and bits per sample b. Returns 0, or 1 (B and n then all 0)
// when a size of the layout, the field size included, does not fit in 64 bits.
int cal_physize(IMG_INF* info, long B[3], long n[3], long* e, int* b);
// Field size F = B(0) + B(1) + B(2) in bytes, or -1 when it does not fit.
int64_t Img_get_field_size(IMG_INF* info);
// Smallest integer not below num / den (den > 0; 0 for den <= 0).
int64_t uceil(int64_t num, int64_t den);

// Whole-field transfer of the selected components; 0 on success, 1 on failure.
int Readvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info, int flags);
int Writevids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info, int flags);

// Caller buffers of whole components, of windows and of plain vectors.
int Img_data_alloc(IMG_INF* info, int comps[3], int data_type, void** d0, void** d1, void** d2);
int Img_data_alloc_win(int comps[3], int data_type, void** d0, void** d1, void** d2, int x_dim[3],
                       int y_dim[3]);
void Img_data_free(void* d0, void* d1, void* d2);
int Img_data_vect_alloc(int data_type, void** v, int count);
void Img_data_vect_free(void* v);
// "\n<function> : <message>\n" on standard error, then exit with status 1;
// when the calling thread has set Img_exit_handler, that is called first and
// must not return (an embedding library throws to its own boundary).
[[noreturn]] void Img_Exit(const char* function, const char* message);
extern thread_local void (*Img_exit_handler)(const char* function, const char* message);

// Sample conversion between memory data types: cnvrt[source * 5 + destination].
// Arguments: destination and source pointers by address (both advanced past
// the data), sample count, destination and source scale, destination and
// source bits (below 8: packed IMG_DATA_UBYTE), option flags (IMG_ROUNDING,
// IMG_SHIFT), swap mode (bit 0: swap the source in place first, bit 1: swap
// the destination after), underflow and overflow counters.
typedef int (*IMG_CONVERT_FN)(void** dst, void** src, long count, int t, int s, int dst_bits, int src_bits,
                              int flags, int swap, float* underflow, float* overflow);
extern IMG_CONVERT_FN const cnvrt[IMG_NB_TYPES_CONV * IMG_NB_TYPES_CONV];
#define IMG_CONVERT_ARGS                                                                               \
    void **dst, void **src, long count, int t, int s, int dst_bits, int src_bits, int flags, int swap, \
        float *underflow, float *overflow
int btob(IMG_CONVERT_ARGS);
int btoi2(IMG_CONVERT_ARGS);
int btor(IMG_CONVERT_ARGS);
int btoub(IMG_CONVERT_ARGS);
int btoui2(IMG_CONVERT_ARGS);
int i2tob(IMG_CONVERT_ARGS);
int i2toi2(IMG_CONVERT_ARGS);
int i2tor(IMG_CONVERT_ARGS);
int i2toub(IMG_CONVERT_ARGS);
int i2toui2(IMG_CONVERT_ARGS);
int rtob(IMG_CONVERT_ARGS);
int rtoi2(IMG_CONVERT_ARGS);
int rtor(IMG_CONVERT_ARGS);
int rtoub(IMG_CONVERT_ARGS);
int rtoui2(IMG_CONVERT_ARGS);
int ubtob(IMG_CONVERT_ARGS);
int ubtoi2(IMG_CONVERT_ARGS);
int ubtor(IMG_CONVERT_ARGS);
int ubtoub(IMG_CONVERT_ARGS);
int ubtoui2(IMG_CONVERT_ARGS);
int ui2tob(IMG_CONVERT_ARGS);
int ui2toi2(IMG_CONVERT_ARGS);
int ui2tor(IMG_CONVERT_ARGS);
int ui2toub(IMG_CONVERT_ARGS);
int ui2toui2(IMG_CONVERT_ARGS);
#undef IMG_CONVERT_ARGS
// Byte swaps in place: the two bytes of n 16-bit samples, the four bytes of
// n 32-bit samples.
void Shuffle_int2(void* p, int n);
void Shuffle_real(void* p, int n);

// Windowed transfer of the selected components of one field: for component c
// the x_dim[c] x y_dim[c] samples from column x_start[c], row y_start[c] of
// its field block (in that component's sample units). The caller's buffers
// hold the window's rows without gaps; 0 on success, 1 on failure.
int Readwinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags);
int Writewinvids(int field, int comps[3], int data_type, void* d0, void* d1, void* d2, IMG_INF* info,
                 int x_dim[3], int y_dim[3], int x_start[3], int y_start[3], int flags);
// The refusals shared by both (messages under `function`): buffers, data
// type, open record with `permission` (IMG_OPEN_READ or IMG_OPEN_WRITE),
// lattices, field range, the window of every selected component and the
// bit-packed rules. 0 when the window may be transferred, else 1.
int Img_win_check(const char* function, int field, const int comps[3], int data_type, void* const data[3],
                  IMG_INF* info, const int x_dim[3], const int y_dim[3], const int x_start[3],
                  const int y_start[3], int permission);

// Sampling lattice arithmetic. Each ends the process (Img_Exit) on a component
// outside 0..2 or a matrix not in Hermite normal form; an absent component
// has no lattice point.
// Buffer index ih + nb_h * iv of the point (x, y, t) with its column, row and
// field indices, or IMG_NOT_ELEMENT with -1 in all three.
long Img_get_index_from_coord(IMG_INF* info, int x, int y, int t, int comp, int* ih, int* iv, int* it);
// IMG_ELEMENT with the field index of time t, or IMG_NOT_ELEMENT with -1.
int Img_get_field_index_from_field(IMG_INF* info, int t, int comp, int* it);
// 1 with the lattice point nearest below (x, y, t) inside the image, chosen
// axis by axis (time, then row, then column, each clamped to the image), or
// 0 with the component's offsets when the chosen field or row holds no point
// of the image (always so when the image holds no point at all).
int Img_get_point_in_smpl_struct(IMG_INF* info, int x, int y, int t, int comp, int* px, int* py, int* pt);
// IMG_ELEMENT with the coordinates of the point with these indices, or
// IMG_NOT_ELEMENT with (0, 0, 0) when no point of the image has them.
int Img_get_coord_from_index(IMG_INF* info, int ih, int iv, int it, int comp, int* x, int* y, int* t);
// One sample of a field buffer of the component, by image coordinates; also
// exit on a data type outside 0..4. Reading gives status -1 and 0 off the
// lattice; writing clips to the type's range and gives -1 off the lattice.
float Img_get_pixel_value(IMG_INF* info, int x, int y, int t, int comp, const void* data, int data_type,
                          int* status);
int Img_set_pixel_value(IMG_INF* info, int x, int y, int t, int comp, void* data, int data_type, float value);

#endif
