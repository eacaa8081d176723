package com.varkol.qelm.queue;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMQueueModule extends NativeHandle {
    public QELMQueueModule(QELMQueueConfig config) {
        super(available(callWith(config, QELMQueueModule::new0), QELMQueueModule.class), QELMQueueModule::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
