package com.varkol.qelm.queue;

import com.varkol.qelm.NativeHandle;

/** The default queue configuration. */
public final class QELMQueueConfig extends NativeHandle {
    public QELMQueueConfig() {
        super(new0(), QELMQueueConfig::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
