package com.varkol.qelm.log;

import java.util.concurrent.atomic.AtomicLong;

/** A logger with the default settings under the current directory; close stops its writer. */
public final class QELMLogger implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMLogger() {
        handle = new AtomicLong(new0());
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

    public static native long new0();

    public static native void free0(long handle);
}
