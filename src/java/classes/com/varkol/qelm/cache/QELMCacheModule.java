package com.varkol.qelm.cache;

import com.varkol.qelm.NativeHandle;

/** A cache module holding a copy of its configuration; it opens no backend, so nothing is ever stored. */
public final class QELMCacheModule extends NativeHandle {
    public QELMCacheModule(QELMCacheConfig config) {
        super(callWith(config, QELMCacheModule::new0), QELMCacheModule::free0);
    }

    /** Always null. */
    public String get(String key) {
        return call(h -> get(h, key));
    }

    /** Throws UnsupportedOperationException: nothing can be stored. */
    public void set(String key, String value) {
        callVoid(h -> set(h, key, value));
    }

    /** Throws UnsupportedOperationException: nothing can be removed. */
    public void delete(String key) {
        callVoid(h -> delete(h, key));
    }

    /** Always false. */
    public boolean exists(String key) {
        return callBoolean(h -> exists(h, key));
    }

    /** Statistics with every counter 0. */
    public QELMCacheStats getStats() {
        return new QELMCacheStats(callLong(QELMCacheModule::getStats));
    }

    public static native long new0(long config);

    public static native String get(long handle, String key);

    public static native void set(long handle, String key, String value);

    public static native void delete(long handle, String key);

    public static native boolean exists(long handle, String key);

    public static native long getStats(long handle);

    public static native void free0(long handle);
}
