-- A profile holds what the client's own users table keeps: a display name of 1 to 50
-- characters (counted as the client counts them, in UTF-16 code units) and, for the
-- picture, the public address of an object in the owner's own folder of the avatars
-- bucket. Usernames are held at sign-up (0050) and no client changes them. Rows written
-- before keep their values until one of these columns changes.

create or replace function public.utf16_length(p_text text)
returns integer
language sql
immutable
strict
set search_path = ''
as $$
    select char_length(p_text) + char_length(regexp_replace(p_text, '[^\U00010000-\U0010FFFF]', '', 'g'));
$$;

revoke all on function public.utf16_length(text) from public, anon;
grant execute on function public.utf16_length(text) to authenticated, service_role;

create or replace function public.profiles_field_guard()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if (tg_op = 'INSERT' or new.display_name is distinct from old.display_name)
       and new.display_name is not null and public.utf16_length(new.display_name) not between 1 and 50 then
        raise exception 'the display name must have 1 to 50 characters' using errcode = '22023';
    end if;
    if (tg_op = 'INSERT' or new.avatar_url is distinct from old.avatar_url) and new.avatar_url is not null
       and (char_length(new.avatar_url) > 2048
            or new.avatar_url !~ ('^https?://[^/?#[:space:]]+/storage/v1/object/public/avatars/'
                                  || new.id::text || '/[A-Za-z0-9._-]+$')) then
        raise exception 'the avatar is an object of the avatars bucket in the profile''s own folder'
            using errcode = '22023';
    end if;
    return new;
end;
$$;

revoke all on function public.profiles_field_guard() from public, anon, authenticated, service_role;

drop trigger if exists profiles_field_guard on public.profiles;
create trigger profiles_field_guard before insert or update on public.profiles
    for each row execute function public.profiles_field_guard();
