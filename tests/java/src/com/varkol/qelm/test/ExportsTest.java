package com.varkol.qelm.test;

import static org.junit.Assert.assertEquals;

import com.varkol.qelm.QELMConfig;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import org.junit.Test;

/** libqelm.so exports exactly the natives that qelm.jar declares, and each resolves. */
public class ExportsTest {
    private static List<Method> natives() throws Exception {
        List<Method> out = new ArrayList<>();
        for (Class<?> c : Support.nativeClasses()) {
            for (Method m : c.getDeclaredMethods()) {
                if (Modifier.isNative(m.getModifiers())) {
                    out.add(m);
                }
            }
        }
        return out;
    }

    @Test
    public void exportedJavaSymbolsAreExactlyTheDeclaredNatives() throws Exception {
        TreeSet<String> declared = new TreeSet<>();
        TreeSet<String> classes = new TreeSet<>();
        for (Method m : natives()) {
            // No name here holds '_' or a non-ASCII letter, so the short JNI name is the plain join.
            declared.add("Java_" + m.getDeclaringClass().getName().replace('.', '_') + "_" + m.getName());
            classes.add(m.getDeclaringClass().getName());
        }
        TreeSet<String> exported = new TreeSet<>();
        Process nm = new ProcessBuilder("nm", "-D", "--defined-only", System.getProperty("qelm.lib"))
                .redirectErrorStream(true).start();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(nm.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = r.readLine(); line != null; line = r.readLine()) {
                String[] parts = line.trim().split("\\s+");
                String symbol = parts[parts.length - 1];
                if (symbol.startsWith("Java_")) {
                    exported.add(symbol);
                }
            }
        }
        assertEquals(0, nm.waitFor());
        assertEquals(declared, exported);
        assertEquals(77, declared.size());
        assertEquals(31, classes.size());
    }

    @Test
    public void libqelmLoadsItsPythonWithoutStartingIt() {
        QELMConfig.free0(QELMConfig.new0());
        assertEquals(0, Echo.pythonInitialized());
    }

    @Test
    public void everyNativeResolves() throws Exception {
        for (Method m : natives()) {
            Class<?>[] types = m.getParameterTypes();
            Object[] args = new Object[types.length];
            for (int i = 0; i < types.length; i++) {
                args[i] = types[i] == long.class ? (Object) 0L
                        : types[i] == int.class ? (Object) 0
                        : types[i] == boolean.class ? (Object) false : null;
            }
            Object result;
            try {
                result = m.invoke(null, args);
            } catch (InvocationTargetException e) {
                if (e.getCause() instanceof LinkageError) {
                    throw new AssertionError(m + " does not resolve", e.getCause());
                }
                continue;  // a refused argument: the native ran
            }
            if (m.getName().equals("new0") && result instanceof Long && (Long) result != 0) {
                m.getDeclaringClass().getMethod("free0", long.class).invoke(null, result);
            }
        }
    }
}
