package com.varkol.qelm;

/** A built application; it cannot be run from Java. */
public final class QELMAppRuntime extends NativeHandle {
    QELMAppRuntime(long handle) {
        super(handle, QELMAppRuntime::free0);
    }

    public boolean isRunning() {
        return callBoolean(QELMAppRuntime::isRunning);
    }

    public void shutdown() {
        callVoid(QELMAppRuntime::shutdown);
    }

    public static native boolean isRunning(long handle);

    public static native void shutdown(long handle);

    public static native void free0(long handle);
}
