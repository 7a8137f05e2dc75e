#ifndef QEL_EXPORT_H
#define QEL_EXPORT_H

// The library is built with hidden visibility; what carries this macro is its public surface.
#define QEL_EXPORT __attribute__((visibility("default")))

#endif  // QEL_EXPORT_H
