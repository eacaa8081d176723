package com.varkol.qelm.gateway;

import java.util.concurrent.atomic.AtomicLong;

/** The default gateway configuration. */
public final class QELMGatewayConfig implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMGatewayConfig() {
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
