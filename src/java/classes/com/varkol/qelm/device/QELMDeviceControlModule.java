package com.varkol.qelm.device;

import java.util.concurrent.atomic.AtomicLong;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMDeviceControlModule implements AutoCloseable {
    static {
        System.loadLibrary("qelm");
    }

    public QELMDeviceControlModule(long configHandle) {
        long h = new0(configHandle);
        if (h == 0) {
            throw new UnsupportedOperationException("QELMDeviceControlModule is not available from Java");
        }
        handle = new AtomicLong(h);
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

    public static native long new0(long config);

    public static native void free0(long handle);
}
