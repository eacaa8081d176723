package com.varkol.qelm.fs;

import com.varkol.qelm.NativeHandle;

/** The project file system rooted at the current directory (data under .qlm). */
public final class QELMFileSystem extends NativeHandle {
    public QELMFileSystem() {
        super(new0(), QELMFileSystem::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
