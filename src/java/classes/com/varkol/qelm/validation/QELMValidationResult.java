package com.varkol.qelm.validation;

import java.util.concurrent.atomic.AtomicLong;

/** The result of a validation. */
public final class QELMValidationResult implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    QELMValidationResult(long handle) {
        this.handle = new AtomicLong(handle);
    }

    private final AtomicLong handle;

    /** The native handle, 0 once closed. */
    public long handle() {
        return handle.get();
    }

    /** Frees the native object; later calls see the 0 handle. */
    @Override
    public void close() {
        free0(handle.getAndSet(0));
    }

    public boolean isValid() {
        return isValid(handle.get());
    }

    public static native boolean isValid(long handle);

    public static native void free0(long handle);
}
