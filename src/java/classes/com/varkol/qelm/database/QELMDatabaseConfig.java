package com.varkol.qelm.database;

import java.util.concurrent.atomic.AtomicLong;

/** PostgreSQL settings from the QELM_DB_* environment variables and their defaults. */
public final class QELMDatabaseConfig implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMDatabaseConfig() {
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
