#ifndef QEL_EXPORT_H
#define QEL_EXPORT_H

// The library is built with hidden visibility; what carries this macro is its public surface.
#define QEL_EXPORT __attribute__((visibility("default")))
// Inside an exported class: a member for the library's own use, kept out of its public surface.
#define QEL_HIDDEN __attribute__((visibility("hidden")))

#endif  // QEL_EXPORT_H
